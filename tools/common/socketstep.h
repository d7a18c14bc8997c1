#ifndef ZEL_SOCKETSTEP_H
#define ZEL_SOCKETSTEP_H

#include <QString>

#include <functional>

class QNetworkProxy;
class QObject;
class QTcpSocket;
class QUrl;

// One step of a connection check on a socket of its own: connected() when
// the socket connects; then the step ends once, by answered() when a whole
// line has arrived (only when answered is given), or by failed() with the
// reason on an error or when the peer stays silent for a few seconds. A
// failed socket is deleted later; the handlers run in `context`.
void watchSocketStep(QObject* context, QTcpSocket* socket,
    const std::function<void(QTcpSocket*)>& connected,
    const std::function<void(QTcpSocket*)>& answered,
    const std::function<void(const QString&)>& failed);

// Whether the service's port takes a connection (through `proxy`): done()
// once, with "host:port accepts connections" or "host:port: reason".
void probeService(QObject* context, const QUrl& service, const QNetworkProxy& proxy,
    const std::function<void(bool passed, const QString& detail)>& done);

#endif // ZEL_SOCKETSTEP_H
