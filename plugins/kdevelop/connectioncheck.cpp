#include "connectioncheck.h"

#include "proxytunnel.h"
#include "serviceaddress.h"
#include "serviceconnection.h"
#include "socketstep.h"

#include <KLocalizedString>
#include <zelnetworkaccessmanager.h>

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QUrl>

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

void ConnectionCheck::probe()
{
    // Direct: the proxy gets a check of its own next.
    probeService(this, QUrl(m_settings.serviceUrl), QNetworkProxy::NoProxy,
        [this](bool passed, const QString& detail) {
            report(QStringLiteral("probe"), passed, detail);
            checkProxy();
        });
}

// The proxy is asked, on a connection of its own, to open a tunnel to the
// service: that shows whether it listens and takes the credentials.
void ConnectionCheck::checkProxy()
{
    const QNetworkProxy proxy = m_connection->client()->clientProxy();
    if (proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::DefaultProxy) {
        report(QStringLiteral("proxy"), true, i18n("none: connections go direct"));
        checkTls();
        return;
    }
    auto* socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    const QString where = QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port());
    watchSocketStep(
        this, socket,
        [this, proxy](QTcpSocket* connected) {
            connected->write(
                tunnelRequest(hostAndPortOf(QUrl(m_settings.serviceUrl)).toUtf8(), proxy));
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
    const int status = tunnelStatusOf(socket->readLine());
    socket->abort();
    socket->deleteLater();
    const QNetworkProxy proxy = m_connection->client()->clientProxy();
    const QString where = QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port());
    const QString service = hostAndPortOf(QUrl(m_settings.serviceUrl));
    if (status >= 200 && status <= 299)
        report(QStringLiteral("proxy"), true, i18n("%1 opens a tunnel to %2", where, service));
    else if (status == 407 || status == 401)
        report(QStringLiteral("proxy"), false, QStringLiteral("%1 refused the credentials (HTTP %2); check the proxy "
                                                              "user and password file").arg(where).arg(status));
    else
        report(QStringLiteral("proxy"), false,
            i18n("%1 refused a tunnel to %2 (HTTP %3)", where, service, status));
    checkTls();
}

void ConnectionCheck::checkTls()
{
    const QUrl service(m_settings.serviceUrl);
    if (service.scheme() != QLatin1String("https")) {
        report(QStringLiteral("tls"), false,
            QStringLiteral("%1 is plain %2: nothing is encrypted")
                .arg(hostAndPortOf(service), service.scheme()));
        checkSignIn();
        return;
    }
    auto* client = m_connection->client();
    const QString url = m_connection->serviceUrl(QStringLiteral("/properties"));
    m_connection->call(this, [client, url](int id) { client->get(id, url); },
        [this, service](const ServiceAnswer& answer) {
            if (answer.httpStatus != 0) {
                report(QStringLiteral("tls"), true,
                    i18n("https to %1, certificate trusted", hostAndPortOf(service)));
            } else {
                const Verdict verdict = verdictOf(
                    answer, { QStringLiteral("build service"), i18n("opening TLS") }, m_settings);
                report(QStringLiteral("tls"), false, verdict.text);
            }
            checkSignIn();
        });
}

void ConnectionCheck::checkSignIn()
{
    m_connection->signIn(
        this,
        [this] {
            report(QStringLiteral("sign-in"), true, i18n("signed in as ") + m_settings.user);
            emit finished(m_allPassed);
        },
        [this](const Verdict& verdict) {
            report(QStringLiteral("sign-in"), false, verdict.text);
            emit finished(m_allPassed);
        });
}
