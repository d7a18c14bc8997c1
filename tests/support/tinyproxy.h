#ifndef ZEL_TINYPROXY_H
#define ZEL_TINYPROXY_H

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Debian's tinyproxy, run in the foreground on 127.0.0.1 and a free port
// with a generated configuration, for one test.
//
// Qt never sends requests for loopback addresses or for "localhost" (and
// names beginning "localhost.") through a proxy, and tinyproxy cannot
// resolve names under ".invalid". So a proxied test asks for a name such as
// "origin.invalid" and the proxy forwards every ".invalid" request to an
// upstream on 127.0.0.1 (normally a TestServer), which then receives the
// request in absolute form with the proxy's "Via" header.
class TinyProxy
{
public:
    struct Options
    {
        quint16 upstreamPort = 0; // where ".invalid" requests go; 0: nowhere
        QString user; // with a password: the proxy requires BasicAuth
        QString password;
    };

    explicit TinyProxy(const Options& options);
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    // Starts the proxy and waits until it accepts connections.
    bool start();
    quint16 port() const { return m_port; }
    // The proxy's log so far; it names every request it received.
    QString log() const;
    QString errorString() const { return m_error; }

private:
    bool writeConfig();
    bool waitUntilListening();

    Options m_options;
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};

#endif // ZEL_TINYPROXY_H
