#ifndef ZEL_PROXYPROBE_H
#define ZEL_PROXYPROBE_H

#include <QObject>
#include <QString>

#include <functional>

class QTcpSocket;
class QUrl;
struct Options;

// Asks the proxy, on a connection of its own, to open a tunnel to a peer
// (the build service or the portal), and reads its answer: that tells whether it listens and takes
// the credentials, which Qt's own proxy errors leave out (a 401 or 407 to a tunnel comes back as
// "Error communicating with HTTP proxy").
class ProxyProbe : public QObject
{
    Q_OBJECT

public:
    struct Result
    {
        bool passed = false;
        QString detail;
    };

    ProxyProbe(const Options& options, QObject* parent);

    // Asks for a tunnel to the host and port of `peer`; done() is called
    // once; the probe deletes itself afterwards.
    void start(const QUrl& peer, const std::function<void(const Result&)>& done);

private:
    void answered(QTcpSocket* socket);
    void end(bool passed, const QString& detail);

    const Options& m_options;
    std::function<void(const Result&)> m_done;
    QString m_where;
    QString m_peer;
    bool m_ended = false;
};

#endif // ZEL_PROXYPROBE_H
