#include "console.h"

#include <cstdio>
#include <unistd.h>

namespace {
const int kBarWidth = 30;
}

QString humanSize(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KiB").arg(bytes / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MiB").arg(bytes / (1024.0 * 1024.0), 0, 'f', 1);
}

Console::Console(bool json)
    : m_interactive(!json && isatty(fileno(stdout)))
    , m_out(json ? stderr : stdout)
    , m_err(stderr)
{
}

void Console::clearLiveLine()
{
    if (!m_liveLine)
        return;
    m_out << "\r\033[K";
    m_liveLine = false;
}

void Console::info(const QString& line)
{
    clearLiveLine();
    m_out << line << '\n';
    m_out.flush();
}

void Console::error(const QString& line)
{
    clearLiveLine();
    m_out.flush();
    m_err << "zel: " << line << '\n';
    m_err.flush();
}

void Console::progress(const QString& label, qint64 done, qint64 total)
{
    if (!m_interactive || total <= 0)
        return;
    const int filled = int(kBarWidth * done / total);
    m_out << '\r' << label << " [" << QString(filled, QLatin1Char('#'))
          << QString(kBarWidth - filled, QLatin1Char('.')) << "] " << int(100 * done / total)
          << "% " << humanSize(done) << " / " << humanSize(total) << "\033[K";
    m_out.flush();
    m_liveLine = true;
}

void Console::progressDone(const QString& label, qint64 total)
{
    info(QStringLiteral("%1: %2").arg(label, humanSize(total)));
}

void Console::status(const QString& text)
{
    if (!m_interactive) {
        info(text);
        return;
    }
    m_out << '\r' << text << "\033[K";
    m_out.flush();
    m_liveLine = true;
}

void Console::logLines(const QString& text)
{
    if (text.isEmpty())
        return;
    clearLiveLine();
    m_out << text;
    if (!text.endsWith(QLatin1Char('\n')))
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

void Console::printJson(const QByteArray& document)
{
    clearLiveLine();
    m_out.flush();
    QTextStream(stdout) << document << '\n';
}
