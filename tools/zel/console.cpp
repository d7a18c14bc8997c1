#include "console.h"

#include "humansize.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <cstdio>
#include <unistd.h>

namespace {

const int kBarWidth = 30;
// Transfers report every few KiB; the user needs a fresh bar a few times a second.
const int kProgressIntervalMsec = 100;
// A speed measured over less than this says more about buffers than about the network.
const int kSpeedAfterMsec = 1000;

Console* g_messageConsole = nullptr;
QtMessageHandler g_qtHandler = nullptr;
// Kept after the console is gone: Qt still speaks while the program ends.
bool g_humanOutput = true;

bool dumbTerminal()
{
    return qEnvironmentVariable("TERM") == QLatin1String("dumb");
}

QString humanDuration(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
}

} // namespace

QString counted(qint64 count, const QString& singular, const QString& plural)
{
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? singular : plural);
}

bool colourWanted(int fd)
{
    return isatty(fd) && qEnvironmentVariableIsEmpty("NO_COLOR") && !dumbTerminal()
        && !qEnvironmentVariableIsEmpty("TERM");
}

QString printable(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const bool control = c.category() == QChar::Other_Control || c.category() == QChar::Other_Format
            || c.unicode() == 0x2028 || c.unicode() == 0x2029;
        if (!control || c == QLatin1Char('\n') || c == QLatin1Char('\t'))
            shown += c;
    }
    return shown;
}

Console::Console(Mode mode, Detail detail)
    : m_mode(mode)
    , m_detail(detail)
    , m_interactive(mode == Mode::Human && isatty(fileno(stdout)) && !dumbTerminal())
    , m_colour(colourWanted(fileno(stderr)))
    , m_out(stdout)
    , m_err(stderr)
{
}

Console::~Console()
{
    if (g_messageConsole == this)
        g_messageConsole = nullptr;
}

void Console::takeQtMessages()
{
    g_messageConsole = this;
    g_humanOutput = m_mode == Mode::Human;
    g_qtHandler = qInstallMessageHandler(&Console::routeQtMessage);
}

void Console::routeQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    Console* console = g_messageConsole;
    const bool debug = type == QtDebugMsg || type == QtInfoMsg;
    if (type == QtFatalMsg || (g_humanOutput && (debug || !console))) {
        g_qtHandler(type, context, text);
        return;
    }
    if (debug || !console)
        return;
    // Qt's own threads warn too; the console belongs to the main thread.
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        console->warning(text);
    else
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [text] {
                if (g_messageConsole)
                    g_messageConsole->warning(text);
            },
            Qt::QueuedConnection);
}

void Console::clearLiveLine()
{
    if (!m_liveLine)
        return;
    m_out << "\r\033[K";
    m_liveLine = false;
}

void Console::event(QJsonObject event)
{
    if (m_mode != Mode::JsonEvents)
        return;
    QTextStream(stdout) << QJsonDocument(event).toJson(QJsonDocument::Compact) << '\n';
    fflush(stdout);
}

void Console::showLine(const QString& line)
{
    if (m_mode != Mode::Human)
        return;
    clearLiveLine();
    m_out << printable(line) << '\n';
    m_out.flush();
}

void Console::output(const QString& line)
{
    showLine(line);
}

void Console::outcome(const QString& line, const QString& bare)
{
    const QString shown = m_detail == Detail::Quiet ? bare : line;
    if (!shown.isEmpty())
        showLine(shown);
}

void Console::info(const QString& line)
{
    if (m_detail != Detail::Quiet)
        showLine(line);
}

void Console::detail(const QString& line)
{
    if (m_detail == Detail::Verbose)
        showLine(line);
}

void Console::warning(const QString& line)
{
    if (m_mode == Mode::Json)
        m_warnings.append(printable(line));
    event({ { QStringLiteral("event"), QStringLiteral("warning") }, { QStringLiteral("text"), printable(line) } });
    if (m_mode != Mode::Human)
        return;
    clearLiveLine();
    m_out.flush();
    m_err << (m_colour ? "\033[1;33mzel: warning:\033[0m " : "zel: warning: ") << printable(line) << '\n';
    m_err.flush();
}

void Console::error(const QString& line)
{
    clearLiveLine();
    m_out.flush();
    m_err << (m_colour ? "\033[1;31mzel:\033[0m " : "zel: ") << printable(line) << '\n';
    m_err.flush();
    event({ { QStringLiteral("event"), QStringLiteral("error") }, { QStringLiteral("text"), printable(line) } });
}

void Console::started(const QString& projectId, const QString& state)
{
    event({ { QStringLiteral("event"), QStringLiteral("started") }, { QStringLiteral("project"), projectId } });
    info(QStringLiteral("build %1 %2").arg(projectId, state));
}

void Console::step(const QString& name)
{
    event({ { QStringLiteral("event"), QStringLiteral("step") }, { QStringLiteral("step"), name } });
}

void Console::progress(const QString& label, qint64 done, qint64 total)
{
    if (label != m_progressLabel) {
        m_progressLabel = label;
        m_progressClock.start();
        m_progressStart = done;
    } else if (m_lastProgress.isValid() && m_lastProgress.elapsed() < kProgressIntervalMsec && done != total) {
        return;
    }
    m_lastProgress.start();
    // Measured from the first report on: what arrived before it came in no
    // time the clock saw.
    const qint64 elapsedMsec = m_progressClock.elapsed();
    const qint64 bytesPerSec = elapsedMsec >= kSpeedAfterMsec ? (done - m_progressStart) * 1000 / elapsedMsec : 0;
    event({ { QStringLiteral("event"), QStringLiteral("progress") }, { QStringLiteral("step"), label.trimmed() },
            { QStringLiteral("done"), done }, { QStringLiteral("total"), total } });
    if (!m_interactive || m_detail == Detail::Quiet)
        return;
    m_out << '\r' << label;
    if (total > 0) {
        const int filled = int(kBarWidth * done / total);
        m_out << " [" << QString(filled, QLatin1Char('#')) << QString(kBarWidth - filled, QLatin1Char('.'))
              << "] " << int(100 * done / total) << "% " << humanSize(done) << " / " << humanSize(total);
    } else {
        m_out << ' ' << humanSize(done);
    }
    if (bytesPerSec > 0)
        m_out << ", " << humanSize(bytesPerSec) << "/s";
    if (total > done && bytesPerSec > 0)
        m_out << ", " << humanDuration((total - done) / bytesPerSec) << " left";
    m_out << "\033[K";
    m_out.flush();
    m_liveLine = true;
}

void Console::progressDone(const QString& label, qint64 total, const QString& bare)
{
    m_progressLabel.clear();
    m_lastProgress.invalidate();
    outcome(QStringLiteral("%1: %2").arg(label, humanSize(total)), bare);
}

void Console::status(const QString& text)
{
    event({ { QStringLiteral("event"), QStringLiteral("status") }, { QStringLiteral("text"), printable(text) } });
    if (m_detail == Detail::Quiet)
        return;
    if (!m_interactive) {
        info(text);
        return;
    }
    m_out << '\r' << printable(text) << "\033[K";
    m_out.flush();
    m_liveLine = true;
}

void Console::liveStatus(const QString& text)
{
    if (m_interactive)
        status(text);
    else
        event({ { QStringLiteral("event"), QStringLiteral("status") },
            { QStringLiteral("text"), printable(text) } });
}

void Console::logLines(const QString& text)
{
    if (text.isEmpty())
        return;
    const QString shown = printable(text);
    event({ { QStringLiteral("event"), QStringLiteral("log") }, { QStringLiteral("text"), shown } });
    if (m_mode != Mode::Human || m_detail == Detail::Quiet)
        return;
    clearLiveLine();
    m_out << shown;
    if (!shown.endsWith(QLatin1Char('\n')))
        m_out << '\n';
    m_out.flush();
}

void Console::finishStatus()
{
    if (m_liveLine) {
        m_out << '\n';
        m_out.flush();
        m_liveLine = false;
    }
}

void Console::result(const QJsonObject& result)
{
    clearLiveLine();
    m_out.flush();
    if (m_mode == Mode::Json) {
        QJsonObject document = result;
        if (!m_warnings.isEmpty())
            document.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(m_warnings));
        QTextStream(stdout) << QJsonDocument(document).toJson(QJsonDocument::Compact) << '\n';
    }
    fflush(stdout);
    QJsonObject last = result;
    last.insert(QStringLiteral("event"), QStringLiteral("result"));
    event(last);
}
