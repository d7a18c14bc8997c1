/*
 * Runs a tinyproxy process for one test. start() picks a free port, writes a configuration into a
 * temporary directory, launches the program and watches its log for the line that says it accepts
 * connections; when that line does not come, it tries again on another port. The destructor ends
 * the process before the directory with its log and configuration is removed.
 */
#include "tinyproxy.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTcpServer>
#include <QTextStream>

namespace {

const int kStartAttempts = 3;
const int kStartTimeoutMsec = 10000;

// A port nobody listens on right now; tinyproxy binds it a moment later.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

TinyProxy::TinyProxy(const Options& options)
    : m_options(options)
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

TinyProxy::~TinyProxy()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Asks first and kills after five seconds. The waits keep the child from outliving the
    // directory it logs to.
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool TinyProxy::start()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = freeLoopbackPort();
        if (m_port == 0 || !writeConfig())
            return false;
        m_process.start(QStringLiteral("/usr/bin/tinyproxy"),
            { QStringLiteral("-d"), QStringLiteral("-c"),
                m_dir.filePath(QStringLiteral("tinyproxy.conf")) });
        if (!m_process.waitForStarted(kStartTimeoutMsec)) {
            m_error = m_process.errorString();
            return false;
        }
        if (waitUntilListening())
            return true;
        // Someone else may have taken the port in between: try another.
        m_process.kill();
        // QProcess cannot start the next process until the old one has ended.
        m_process.waitForFinished(5000);
    }
    return false;
}

QString TinyProxy::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("tinyproxy.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

bool TinyProxy::writeConfig()
{
    QFile file(m_dir.filePath(QStringLiteral("tinyproxy.conf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = file.errorString();
        return false;
    }
    // A log from an earlier attempt could already hold the line waitUntilListening() looks for,
    // and a dead proxy would seem ready.
    QFile::remove(m_dir.filePath(QStringLiteral("tinyproxy.log")));
    // Run as whoever starts the test (tinyproxy only warns about that when
    // root), log in the temporary directory, and keep the Via header on.
    QTextStream config(&file);
    config << "Port " << m_port << '\n'
           << "Listen 127.0.0.1\n"
           << "Allow 127.0.0.1\n"
           << "Timeout 30\n"
           << "MaxClients 20\n"
           << "LogFile \"" << m_dir.filePath(QStringLiteral("tinyproxy.log")) << "\"\n"
           << "LogLevel Info\n"
           << "DisableViaHeader No\n";
    if (m_options.upstreamPort != 0)
        config << "Upstream http 127.0.0.1:" << m_options.upstreamPort << " \".invalid\"\n";
    if (!m_options.user.isEmpty())
        config << "BasicAuth " << m_options.user << ' ' << m_options.password << '\n';
    return true;
}

bool TinyProxy::waitUntilListening()
{
    // Each attempt has its own 10 seconds, so start() can spend about 30 on watching the log
    // before it gives up.
    const QDeadlineTimer deadline(kStartTimeoutMsec);
    while (!deadline.hasExpired()) {
        if (log().contains(QLatin1String("Accepting connections")))
            return true;
        // Doubles as the pause between looks at the log.
        if (m_process.state() == QProcess::NotRunning || m_process.waitForFinished(20)) {
            // The unread output and the log both go into the message, since either may hold the
            // reason for an early exit.
            m_error = QStringLiteral("tinyproxy exited: ")
                + QString::fromLocal8Bit(m_process.readAll()) + log();
            return false;
        }
    }
    m_error = QStringLiteral("tinyproxy did not start listening: ") + log();
    return false;
}
