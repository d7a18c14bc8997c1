/*
 * Runs one timed connection step on a socket and reports its end through callbacks.
 * watchSocketStep() ties a timer and the socket's signals to one shared flag, so the first of
 * error, time-out or answer wins. probeService() uses it without an answer handler and settles on
 * the connection alone.
 */
#include "socketstep.h"

#include "serviceaddress.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <utility>

namespace {

const int kSocketStepMsec = 5000;

} // namespace

void watchSocketStep(QObject* context, QTcpSocket* socket,
    const std::function<void(QTcpSocket*)>& connected,
    const std::function<void(QTcpSocket*)>& answered,
    const std::function<void(const QString&)>& failed)
{
    // Shared by all the lambdas; each ending sets it before calling out, since a handler may make
    // the socket signal again.
    auto ended = std::make_shared<bool>(false);
    auto* limit = new QTimer(socket);
    limit->setSingleShot(true);
    QObject::connect(limit, &QTimer::timeout, context, [socket, failed, ended] {
        if (std::exchange(*ended, true))
            return;
        socket->deleteLater();
        failed(QStringLiteral("no answer within %1 s").arg(kSocketStepMsec / 1000));
    });
    QObject::connect(socket, &QTcpSocket::connected, context, [socket, connected, ended] {
        if (!*ended)
            connected(socket);
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, context, [socket, failed, ended] {
        if (std::exchange(*ended, true))
            return;
        socket->deleteLater();
        failed(socket->errorString());
    });
    QObject::connect(socket, &QTcpSocket::readyRead, context, [socket, answered, ended] {
        if (answered && !*ended && socket->canReadLine()) {
            *ended = true;
            answered(socket);
        }
    });
    // Started once and not renewed on connecting, so the 5000 ms cover connecting and answering
    // together.
    limit->start(kSocketStepMsec);
}

void probeService(QObject* context, const QUrl& service, const QNetworkProxy& proxy,
    const std::function<void(bool passed, const QString& detail)>& done)
{
    auto* socket = new QTcpSocket(context);
    socket->setProxy(proxy);
    watchSocketStep(
        context, socket,
        [service, done](QTcpSocket* connected) {
            // This handler disposes of the socket itself, as the step deletes only a failed one;
            // the timer goes with its parent.
            connected->abort();
            connected->deleteLater();
            done(true, hostAndPortOf(service) + QStringLiteral(" accepts connections"));
        },
        nullptr,
        [service, done](const QString& reason) {
            done(false, QStringLiteral("%1: %2").arg(hostAndPortOf(service), reason));
        });
    socket->connectToHost(service.host(), portOf(service));
}
