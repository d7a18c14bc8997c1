#include "connectioncheck.h"

#include "serviceconnection.h"

#include <zelnetworkaccessmanager.h>

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <utility>

namespace {

const int kSocketStepMsec = 5000;

quint16 portOf(const QUrl& url)
{
    return quint16(url.port(url.scheme() == QLatin1String("http") ? 80 : 443));
}

QString whereOf(const QUrl& url)
{
    return QStringLiteral("%1:%2").arg(url.host()).arg(portOf(url));
}

} // namespace

ConnectionCheck::ConnectionCheck(const ServiceSettings& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_connection(new ServiceConnection(this))
{
}

void ConnectionCheck::start()
{
    const Verdict configured = m_connection->configure(m_settings);
    if (configured.failed()) {
        report(QStringLiteral("settings"), false, configured.text);
        emit finished(false);
        return;
    }
    probe();
}

void ConnectionCheck::report(const QString& name, bool passed, const QString& detail)
{
    m_allPassed = m_allPassed && passed;
    emit checked(name, passed, detail);
}

void ConnectionCheck::watch(QTcpSocket* socket, const std::function<void(QTcpSocket*)>& connected,
    const std::function<void(QTcpSocket*)>& answered, const std::function<void(const QString&)>& failed)
{
    auto ended = std::make_shared<bool>(false);
    auto* limit = new QTimer(socket);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, this, [socket, failed, ended] {
        if (std::exchange(*ended, true))
            return;
        socket->deleteLater();
        failed(QStringLiteral("no answer within %1 s").arg(kSocketStepMsec / 1000));
    });
    connect(socket, &QTcpSocket::connected, this, [socket, connected, ended] {
        if (!*ended)
            connected(socket);
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, [socket, failed, ended] {
        if (std::exchange(*ended, true))
            return;
        socket->deleteLater();
        failed(socket->errorString());
    });
    connect(socket, &QTcpSocket::readyRead, this, [socket, answered, ended] {
        if (answered && !*ended && socket->canReadLine()) {
            *ended = true;
            answered(socket);
        }
    });
    limit->start(kSocketStepMsec);
}

void ConnectionCheck::probe()
{
    const QUrl service(m_settings.serviceUrl);
    auto* socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    watch(socket,
        [this, service](QTcpSocket* connected) {
            connected->abort();
            connected->deleteLater();
            report(QStringLiteral("probe"), true, whereOf(service) + QStringLiteral(" accepts connections"));
            checkProxy();
        },
        nullptr,
        [this, service](const QString& reason) {
            report(QStringLiteral("probe"), false, QStringLiteral("%1: %2").arg(whereOf(service), reason));
            checkProxy();
        });
    socket->connectToHost(service.host(), portOf(service));
}

// The proxy is asked, on a connection of its own, to open a tunnel to the
// service: that shows whether it listens and takes the credentials.
void ConnectionCheck::checkProxy()
{
    const QNetworkProxy proxy = m_connection->client()->clientProxy();
    if (proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::DefaultProxy) {
        report(QStringLiteral("proxy"), true, QStringLiteral("none: connections go direct"));
        checkTls();
        return;
    }
    auto* socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    const QString where = QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port());
    watch(socket,
        [this, proxy](QTcpSocket* connected) {
            const QByteArray service = whereOf(QUrl(m_settings.serviceUrl)).toUtf8();
            QByteArray request = "CONNECT " + service + " HTTP/1.1\r\nHost: " + service + "\r\n";
            if (!proxy.user().isEmpty())
                request += "Proxy-Authorization: Basic "
                    + (proxy.user() + QLatin1Char(':') + proxy.password()).toUtf8().toBase64() + "\r\n";
            connected->write(request + "\r\n");
        },
        [this](QTcpSocket* answering) { proxyAnswered(answering); },
        [this, where](const QString& reason) {
            report(QStringLiteral("proxy"), false, QStringLiteral("%1: %2").arg(where, reason));
            checkTls();
        });
    socket->connectToHost(proxy.hostName(), proxy.port());
}

void ConnectionCheck::proxyAnswered(QTcpSocket* socket)
{
    const int status = socket->readLine().trimmed().split(' ').value(1).toInt();
    socket->abort();
    socket->deleteLater();
    const QNetworkProxy proxy = m_connection->client()->clientProxy();
    const QString where = QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port());
    const QString service = whereOf(QUrl(m_settings.serviceUrl));
    if (status >= 200 && status <= 299)
        report(QStringLiteral("proxy"), true, QStringLiteral("%1 opens a tunnel to %2").arg(where, service));
    else if (status == 407 || status == 401)
        report(QStringLiteral("proxy"), false, QStringLiteral("%1 refused the credentials (HTTP %2); check the proxy "
                                                              "user and password file").arg(where).arg(status));
    else
        report(QStringLiteral("proxy"), false, QStringLiteral("%1 refused a tunnel to %2 (HTTP %3)").arg(where, service).arg(status));
    checkTls();
}

void ConnectionCheck::checkTls()
{
    const QUrl service(m_settings.serviceUrl);
    if (service.scheme() != QLatin1String("https")) {
        report(QStringLiteral("tls"), false, QStringLiteral("%1 is plain %2: nothing is encrypted").arg(whereOf(service), service.scheme()));
        checkSignIn();
        return;
    }
    auto* client = m_connection->client();
    const QString url = m_connection->serviceUrl(QStringLiteral("/properties"));
    m_connection->call(this, [client, url](int id) { client->get(id, url); },
        [this, service](const ServiceAnswer& answer) {
            if (answer.httpStatus != 0) {
                report(QStringLiteral("tls"), true, QStringLiteral("https to %1, certificate trusted").arg(whereOf(service)));
            } else {
                const Verdict verdict = verdictOf(answer, { QStringLiteral("build service"), QStringLiteral("opening TLS") },
                    m_settings.transferTimeoutSec);
                report(QStringLiteral("tls"), false, verdict.text);
            }
            checkSignIn();
        });
}

void ConnectionCheck::checkSignIn()
{
    m_connection->signIn(this,
        [this] {
            report(QStringLiteral("sign-in"), true, QStringLiteral("signed in as ") + m_settings.user);
            emit finished(m_allPassed);
        },
        [this](const Verdict& verdict) {
            report(QStringLiteral("sign-in"), false, verdict.text);
            emit finished(m_allPassed);
        });
}
