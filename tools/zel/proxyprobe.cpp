#include "proxyprobe.h"

#include "options.h"
#include "proxytunnel.h"
#include "serviceaddress.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

const int kProbeMsec = 5000;

} // namespace

ProxyProbe::ProxyProbe(const Options& options, QObject* parent)
    : QObject(parent)
    , m_options(options)
{
}

void ProxyProbe::start(const QUrl& peer, const std::function<void(const Result&)>& done)
{
    m_done = done;
    m_peer = hostAndPortOf(peer);
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    m_where = QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port());
    auto* socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    auto* limit = new QTimer(this);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, this,
            [this] { end(false, QStringLiteral("the proxy %1 sent no answer within %2 s; check --proxy").arg(m_where).arg(kProbeMsec / 1000)); });
    connect(socket, &QTcpSocket::connected, this,
        [this, socket, proxy] { socket->write(tunnelRequest(m_peer.toUtf8(), proxy)); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] {
        end(false, QStringLiteral("the proxy %1: %2; check --proxy").arg(m_where, socket->errorString()));
    });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        if (socket->canReadLine())
            answered(socket);
    });
    limit->start(kProbeMsec);
    socket->connectToHost(proxy.hostName(), proxy.port());
}

void ProxyProbe::answered(QTcpSocket* socket)
{
    const int status = tunnelStatusOf(socket->readLine());
    if (status >= 200 && status <= 299) {
        end(true, QStringLiteral("%1 opens a tunnel to %2").arg(m_where, m_peer));
    } else if ((status == 407 || status == 401) && m_options.proxyUser.isEmpty()) {
        end(false, QStringLiteral("the proxy %1 wants credentials (HTTP %2): give --proxy-user and --proxy-password-file")
                       .arg(m_where).arg(status));
    } else if (status == 407 || status == 401) {
        end(false, QStringLiteral("the proxy %1 refused the credentials of %2 (HTTP %3); check --proxy-user and "
                                  "--proxy-password-file")
                       .arg(m_where, m_options.proxyUser).arg(status));
    } else {
        end(false,
            QStringLiteral("the proxy %1 refused a tunnel to %2 (HTTP %3)")
                .arg(m_where, m_peer)
                .arg(status));
    }
}

void ProxyProbe::end(bool passed, const QString& detail)
{
    // More header lines, a closed connection or the timer can still signal before the deferred
    // deletion runs; m_done must not be called again for them.
    if (m_ended)
        return;
    m_ended = true;
    // The socket and timer go with the probe, after their signal has returned.
    deleteLater();
    m_done({ passed, detail });
}
