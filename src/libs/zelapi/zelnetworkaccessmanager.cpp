#include "zelnetworkaccessmanager.h"

#include "zelconstants.h"
#include "zelgetrequest.h"
#include "zellogging_p.h"
#include "zelresponse.h"
#include "zelssotalvor.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QScriptEngine>
#include <QTcpSocket>

#include <utility>

namespace ZelNameSpace {
namespace Internal {

namespace {

const int kProbeWaitMsec = 1000;

// Only a leading "http://" marks a scheme to drop; then every occurrence goes.
QString proxyHostName(QString host)
{
    const QLatin1String httpScheme("http://");
    if (host.startsWith(httpScheme))
        host.remove(httpScheme);
    return host;
}

} // namespace

ZelNetworkAccessManager::ZelNetworkAccessManager(QObject* parent)
    : QObject(parent)
    , m_netAccessManager(new QNetworkAccessManager(this))
    , m_requests(new QList<ZelNetworkRequestBase*>)
    , m_scriptengine(new QScriptEngine(this))
    , m_portalUrl(QStringLiteral(ZELAPI_DEFAULT_PORTAL_URL))
    , m_buildLocation(QLatin1String(Constants::BUILD_LOCATION))
    , m_probePort(443)
{
    connect(m_netAccessManager, &QNetworkAccessManager::finished, this,
            &ZelNetworkAccessManager::requestFinished);
    connect(m_netAccessManager, &QNetworkAccessManager::sslErrors, this,
            &ZelNetworkAccessManager::sslErrors);
    connect(m_netAccessManager, &QNetworkAccessManager::authenticationRequired, this,
            &ZelNetworkAccessManager::slotAuthenticationRequired);
}

ZelNetworkAccessManager::~ZelNetworkAccessManager()
{
    // Requests in flight end here without a response; their replies must
    // not report back into a half-destroyed object.
    m_netAccessManager->disconnect(this);
    const QList<ZelNetworkRequestBase*> inFlight = std::exchange(*m_requests, {});
    for (ZelNetworkRequestBase* request : inFlight)
        discard(request);
    delete m_requests;
}

bool ZelNetworkAccessManager::isConnectedToInternet()
{
    // The socket follows the application proxy; it is dropped without
    // sending anything once the connection stands.
    auto* probe = new QTcpSocket(this);
    probe->connectToHost(m_buildLocation, m_probePort, QIODevice::ReadWrite);
    const bool connected = probe->waitForConnected(kProbeWaitMsec);
    delete probe;
    return connected;
}

void ZelNetworkAccessManager::get(int requestId, const QString& url)
{
    auto* request = new ZelGetRequest(this, requestId, url);
    blessWithCookie(request->networkRequest());
    track(request, m_netAccessManager->get(request->networkRequest()));
}

void ZelNetworkAccessManager::ssoFormTalvor(int requestId, const QString& url)
{
    // The network layer deletes the previous store, and every cookie in it,
    // and takes the new one over.
    m_netAccessManager->setCookieJar(new QNetworkCookieJar(this));
    auto* request = new ZelSsoFormTalvor(this, requestId, url, nullptr);
    track(request, m_netAccessManager->get(request->networkRequest()));
}

void ZelNetworkAccessManager::ssoAuthTalvor(
    int requestId, const QString& url, const QString& cookies)
{
    auto* request = new ZelSsoAuthTalvor(this, requestId, url, cookies, nullptr);
    track(request, m_netAccessManager->get(request->networkRequest()));
}

void ZelNetworkAccessManager::cancelAllRequests()
{
    // Aborting finishes a reply at once, which runs its request's completion
    // and the host's handlers; those may start, finish or cancel other
    // requests, so the pass walks guarded copies of the entries it began with.
    QList<QPointer<ZelNetworkRequestBase>> snapshot;
    snapshot.reserve(m_requests->size());
    for (ZelNetworkRequestBase* request : qAsConst(*m_requests))
        snapshot.append(request);
    for (const QPointer<ZelNetworkRequestBase>& request : qAsConst(snapshot)) {
        if (request && request->reply() && m_requests->contains(request.data()))
            request->reply()->abort();
    }

    // Whatever is still registered (requests started by handlers during the
    // abort pass, or replies that did not finish on abort) goes without a
    // response.
    const QList<ZelNetworkRequestBase*> leftovers = std::exchange(*m_requests, {});
    for (ZelNetworkRequestBase* request : leftovers)
        discard(request);
}

void ZelNetworkAccessManager::blessWithCookie(QNetworkRequest& req)
{
    qCDebug(lcZelApi) << "Bless with cookie: ";
    req.setRawHeader("Cookie", m_sessionCookie);
}

ZelNetworkRequestBase* ZelNetworkAccessManager::requestById(int requestId)
{
    const QList<ZelNetworkRequestBase*> snapshot = *m_requests;
    for (ZelNetworkRequestBase* request : snapshot) {
        if (request->id() == requestId)
            return request;
    }
    return nullptr;
}

void ZelNetworkAccessManager::setProxy(
    const QString& host, quint16 port, const QString& username, const QString& password)
{
    QNetworkProxy proxy;
    proxy.setType(QNetworkProxy::HttpProxy);
    proxy.setHostName(proxyHostName(host));
    proxy.setPort(port);
    if (!username.isEmpty())
        proxy.setUser(username);
    if (!password.isEmpty())
        proxy.setPassword(password);
    QNetworkProxy::setApplicationProxy(proxy);
}

void ZelNetworkAccessManager::setSystemProxy()
{
    const QNetworkProxyQuery query(QUrl(m_portalUrl), QNetworkProxyQuery::UrlRequest);
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(query);
    // A system that names no proxy at all is taken to mean a direct connection.
    if (proxies.isEmpty())
        setNoProxy();
    else
        QNetworkProxy::setApplicationProxy(proxies.first());
}

void ZelNetworkAccessManager::setNoProxy()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

QString ZelNetworkAccessManager::portalUrl() const
{
    return m_portalUrl;
}

void ZelNetworkAccessManager::setPortalUrl(const QString& url)
{
    m_portalUrl = url;
}

QString ZelNetworkAccessManager::buildLocation() const
{
    return m_buildLocation;
}

quint16 ZelNetworkAccessManager::probePort() const
{
    return m_probePort;
}

void ZelNetworkAccessManager::setBuildLocation(const QString& host, quint16 port)
{
    m_buildLocation = host;
    m_probePort = port;
}

void ZelNetworkAccessManager::requestFinished(QNetworkReply* reply)
{
    const int count = m_requests->size();
    for (int i = 0; i < count; ++i) {
        if (m_requests->at(i)->reply() != reply)
            continue;
        // Out of the registry first: the handlers of finished() may start,
        // look up or cancel requests and must not meet this one.
        ZelNetworkRequestBase* request = m_requests->takeAt(i);
        request->requestFinished();
        delete request;
        reply->deleteLater();
        return;
    }
}

void ZelNetworkAccessManager::sslErrors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    // Certificate errors are never ignored: the reply fails with Qt's TLS error.
    Q_UNUSED(reply)
    Q_UNUSED(errors)
}

void ZelNetworkAccessManager::slotAuthenticationRequired(QNetworkReply* reply,
                                                         QAuthenticator* authenticator)
{
    // No credentials are offered; the reply ends with the server's refusal.
    Q_UNUSED(reply)
    Q_UNUSED(authenticator)
    qCDebug(lcZelApi) << "auth required!!!!";
}

void ZelNetworkAccessManager::track(ZelNetworkRequestBase* request, QNetworkReply* reply)
{
    request->setReply(reply);
    m_requests->append(request);
}

void ZelNetworkAccessManager::discard(ZelNetworkRequestBase* request)
{
    // The reply goes first, so that no transfer reads an upload device or
    // reports back after its request is gone.
    if (QNetworkReply* reply = request->reply()) {
        reply->abort();
        reply->deleteLater();
    }
    delete request;
}

} // namespace Internal
} // namespace ZelNameSpace
