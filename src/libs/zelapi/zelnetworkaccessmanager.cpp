#include "zelnetworkaccessmanager.h"

#include "zelconstants.h"
#include "zeldownloadbinaryrequest.h"
#include "zelgetrequest.h"
#include "zelhttp_p.h"
#include "zeljsonorder_p.h"
#include "zellogging_p.h"
#include "zelpostfilerequest.h"
#include "zelrefusedreply_p.h"
#include "zelresponse.h"
#include "zelsigninrequest.h"
#include "zelssotalvor.h"
#include "zeltext_p.h"

#include <QAuthenticator>
#include <QFile>
#include <QMetaMethod>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>

#include <utility>

namespace ZelNameSpace {
namespace Internal {

namespace {

const int kProbeWaitMsec = 1000;
const qint64 kDefaultMaxReplySize = 64 * 1024 * 1024;
// Idle network layers kept for later requests, as many as Qt would keep
// connections to one host; each holds a thread of Qt's.
const int kMaxIdleLayers = 6;

// Only a leading "http://" marks a scheme to drop; then every occurrence goes.
QString proxyHostName(QString host)
{
    const QLatin1String httpScheme("http://");
    if (host.startsWith(httpScheme))
        host.remove(httpScheme);
    return host;
}

// ECMAScript ToString of a value; empty where a member path led nowhere
// (an invalid value in Qt Script, undefined in QJSEngine).
QString textOf(const ZelScriptValue& value)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return value.isUndefined() ? QString() : value.toString();
#else
    return value.isValid() ? value.toString() : QString();
#endif
}

// A member of the object itself, never one of its prototype's: a key such
// as "constructor" must not find a built-in.
bool hasOwnMember(const ZelScriptValue& object, const QString& name)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return object.isObject() && object.hasOwnProperty(name);
#else
    return object.property(name, QScriptValue::ResolveLocal).isValid();
#endif
}

QString ownMemberText(const ZelScriptValue& object, const QString& name)
{
    return hasOwnMember(object, name) ? textOf(object.property(name)) : QString();
}

// Those of the names that are own members of the object.
QStringList ownMembers(const ZelScriptValue& object, const QStringList& names)
{
    QStringList own;
    if (!object.isObject())
        return own;
    for (const QString& name : names) {
        if (hasOwnMember(object, name))
            own.append(name);
    }
    return own;
}

// The engine's own JSON parser, called as a function: a reply text that
// would do something if it were run as script is only ever parsed. On a
// failure the error itself leads the trace: a parser called straight from
// C++ leaves no script frames in the backtrace.
ZelScriptValue parseWithEngine(ZelScriptEngine* engine, const QString& text, QStringList& trace)
{
    const ZelScriptValue json = engine->globalObject().property(QStringLiteral("JSON"));
    ZelScriptValue parse = json.property(QStringLiteral("parse"));
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const ZelScriptValue value = parse.callWithInstance(json, { ZelScriptValue(text) });
    if (value.isError())
        trace = QStringList(value.toString());
#else
    const ZelScriptValue value = parse.call(json, QScriptValueList() << ZelScriptValue(text));
    if (engine->hasUncaughtException()) {
        trace = QStringList(value.toString()) + engine->uncaughtExceptionBacktrace();
        engine->clearExceptions();
    }
#endif
    return value;
}

} // namespace

ZelNetworkAccessManager::ZelNetworkAccessManager(QObject* parent)
    : QObject(parent)
    , m_cookieJar(new QNetworkCookieJar(this))
    , m_clientProxy(QNetworkProxy::DefaultProxy)
    , m_refusedReplies(new QObject(this))
    , m_requests(new QList<ZelNetworkRequestBase*>)
    , m_scriptengine(new ZelScriptEngine(this))
    , m_portalUrl(QStringLiteral(ZELAPI_DEFAULT_PORTAL_URL))
    , m_buildLocation(QLatin1String(Constants::BUILD_LOCATION))
    , m_probePort(443)
    , m_transferTimeout(0)
    , m_maxReplySize(kDefaultMaxReplySize)
    , m_completions(0)
{
}

ZelNetworkAccessManager::~ZelNetworkAccessManager()
{
    // Requests in flight end here without a response; their replies must
    // not report back into a half-destroyed object.
    for (QNetworkAccessManager* layer : qAsConst(m_layers))
        layer->disconnect(this);
    const QList<ZelNetworkRequestBase*> inFlight = std::exchange(*m_requests, {});
    for (ZelNetworkRequestBase* request : inFlight)
        discard(request);
    delete m_requests;
    // Destroyed from a handler of a request's finished() (or of its reply's
    // signals), the client is inside the emission of one of its replies, and
    // Qt touches a reply again once its finished() has returned: the network
    // layers and their replies must outlive this call, and the cookie store
    // they share must outlive them. The requests still completing go with
    // the client's children, after this body.
    if (m_completions > 0 || thread()->loopLevel() > 0) {
        const QList<QObject*> lasting = QList<QObject*>(m_layers.cbegin(), m_layers.cend())
            << m_refusedReplies << m_cookieJar;
        for (QObject* object : lasting) {
            object->setParent(nullptr);
            object->deleteLater();
        }
    }
}

bool ZelNetworkAccessManager::isConnectedToInternet()
{
    // The socket follows the application proxy; it is dropped without
    // sending anything once the connection stands.
    auto* probe = new QTcpSocket(this);
    probe->setProxy(m_clientProxy);
    probe->connectToHost(m_buildLocation, m_probePort, QIODevice::ReadWrite);
    const bool connected = probe->waitForConnected(kProbeWaitMsec);
    delete probe;
    return connected;
}

void ZelNetworkAccessManager::postFile(
    int requestId, const QString& url, const QString& file, const QString& contentType, bool auth)
{
    const QByteArray cookie = auth ? m_sessionCookie : QByteArray();
    auto* request = new ZelPostFileRequest(this, requestId, url, file, cookie, contentType);
    track(request, send(request, request->body()));
    request->startSending();
}

void ZelNetworkAccessManager::sendZipToRemoteCompiler(
    int requestId, const QString& url, const QString& zipFileName)
{
    postFile(requestId, url, zipFileName, QStringLiteral("application/zip"), true);
}

void ZelNetworkAccessManager::get(int requestId, const QString& url)
{
    auto* request = new ZelGetRequest(this, requestId, url);
    blessWithCookie(request->networkRequest());
    track(request, send(request));
}

void ZelNetworkAccessManager::ssoFormTalvor(int requestId, const QString& url)
{
    // Every cookie of the previous store goes with it.
    QNetworkCookieJar* previous = std::exchange(m_cookieJar, new QNetworkCookieJar(this));
    for (QNetworkAccessManager* layer : qAsConst(m_layers))
        shareCookieJar(layer);
    delete previous;
    auto* request = new ZelSsoFormTalvor(this, requestId, url, nullptr);
    track(request, send(request));
}

void ZelNetworkAccessManager::ssoAuthTalvor(
    int requestId, const QString& url, const QString& cookies)
{
    auto* request = new ZelSsoAuthTalvor(this, requestId, url, cookies, nullptr);
    track(request, send(request));
}

void ZelNetworkAccessManager::downloadBinary(int requestId, const QString& url, const QString& path)
{
    auto* request = new ZelDownloadBinaryRequest(this, requestId, url, path);
    blessWithCookie(request->networkRequest());
    track(request, send(request), ReplySize::Unbounded);
    request->startStreaming();
}

void ZelNetworkAccessManager::signIn(int requestId, const QString& url, const QString& cookie)
{
    if (!cookie.isEmpty())
        m_sessionCookie = bytesFromText(cookie);
    auto* request = new ZelSignInRequest(this, requestId, url, cookie, nullptr);
    track(request, send(request));
}

void ZelNetworkAccessManager::cancelRequest(int requestId)
{
    ZelNetworkRequestBase* request = requestById(requestId);
    if (!request)
        return;
    // Aborting finishes the reply at once and so runs the request's
    // completion; should the reply not report back, the completion runs here,
    // so that the request still ends with one finished(). A handler may have
    // destroyed the client meanwhile.
    const QPointer<ZelNetworkAccessManager> alive(this);
    request->reply()->abort();
    if (!alive)
        return;
    const int index = m_requests->indexOf(request);
    if (index >= 0)
        complete(index);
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
    const QPointer<ZelNetworkAccessManager> alive(this);
    for (const QPointer<ZelNetworkRequestBase>& request : qAsConst(snapshot)) {
        if (request && request->reply() && m_requests->contains(request.data()))
            request->reply()->abort();
        // A handler destroyed the client, and its requests with it.
        if (!alive)
            return;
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
    setCookieHeader(req, m_sessionCookie);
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

void ZelNetworkAccessManager::setClientProxy(const QNetworkProxy& proxy)
{
    m_clientProxy = proxy;
    for (QNetworkAccessManager* layer : qAsConst(m_layers))
        layer->setProxy(proxy);
}

QNetworkProxy ZelNetworkAccessManager::clientProxy() const
{
    return m_clientProxy;
}

void ZelNetworkAccessManager::setSslConfiguration(const QSslConfiguration& configuration)
{
    m_sslConfiguration = configuration;
    // Connections kept open were verified under the earlier configuration,
    // and the network layer would reuse them.
    const QList<QNetworkAccessManager*> idle = std::exchange(m_idleLayers, {});
    for (QNetworkAccessManager* layer : idle)
        retireLayer(layer);
    m_spentLayers = m_layers;
}

QSslConfiguration ZelNetworkAccessManager::sslConfiguration() const
{
    return m_sslConfiguration.value_or(QSslConfiguration::defaultConfiguration());
}

ZelScriptValue ZelNetworkAccessManager::parseJson(QString msg)
{
    QStringList trace;
    const ZelScriptValue value = parseWithEngine(m_scriptengine, msg, trace);
    if (!trace.isEmpty())
        qCDebug(lcZelApi).nospace().noquote() << trace.join(QLatin1Char('\n'));
    return value;
}

QList<QPair<QString, QString>> ZelNetworkAccessManager::parsePropertiesReply(
    const QString& propertiesreply)
{
    const ZelScriptValue reply = parseJson(propertiesreply);
    const ZelScriptValue titles
        = reply.property(QStringLiteral("titles")).property(QStringLiteral("os"));
    const ZelScriptValue systems
        = reply.property(QStringLiteral("map")).property(QStringLiteral("os"));

    // The order comes from the text: not every engine keeps it.
    const JsonMemberOrder order = memberOrderInText(
        propertiesreply, { QStringLiteral("map"), QStringLiteral("os") }, QStringLiteral("qt"));

    QList<QPair<QString, QString>> targets;
    for (const QString& key : ownMembers(systems, order.names)) {
        const QString title = ownMemberText(titles, key);
        const ZelScriptValue qt = systems.property(key).property(QStringLiteral("qt"));
        const QString version = ownMembers(qt, order.innerNames.value(key)).value(0);
        const QString selection = QStringLiteral("pSet[os]=%1&pSet[qt]=%2").arg(key, version);
        targets.append(qMakePair(title, selection));
        qCDebug(lcZelApi).nospace().noquote() << "(" << title << "," << selection << ")";
    }
    return targets;
}

void ZelNetworkAccessManager::parsePostFileReply(
    const QString& replymsg, QString& projectid, QString& log, QString& buildStatus)
{
    const ZelScriptValue reply = parseJson(replymsg);
    qCDebug(lcZelApi).nospace().noquote() << replymsg;
    const ZelScriptValue firstResult = reply.property(QStringLiteral("results")).property(0);
    projectid = ownMemberText(reply, QStringLiteral("project"));
    buildStatus = textOf(firstResult.property(QStringLiteral("status")));
    log = textOf(firstResult.property(QStringLiteral("log")));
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

void ZelNetworkAccessManager::setTransferTimeout(int msec)
{
    m_transferTimeout = qMax(0, msec);
    // A network layer arms the timer of each request it creates from now on.
    for (QNetworkAccessManager* layer : qAsConst(m_layers))
        layer->setTransferTimeout(m_transferTimeout);
}

int ZelNetworkAccessManager::transferTimeout() const
{
    return m_transferTimeout;
}

void ZelNetworkAccessManager::setMaxReplySize(qint64 bytes)
{
    m_maxReplySize = qMax<qint64>(0, bytes);
}

qint64 ZelNetworkAccessManager::maxReplySize() const
{
    return m_maxReplySize;
}

void ZelNetworkAccessManager::requestFinished(QNetworkReply* reply)
{
    const int count = m_requests->size();
    for (int i = 0; i < count; ++i) {
        if (m_requests->at(i)->reply() == reply) {
            complete(i);
            return;
        }
    }
}

void ZelNetworkAccessManager::complete(int index)
{
    // Out of the registry first: the handlers of finished() may start,
    // look up or cancel requests and must not meet this one.
    ZelNetworkRequestBase* request = m_requests->takeAt(index);
    QNetworkReply* reply = request->reply();
    // A handler may destroy the client, and the request with it; then nothing
    // here may be touched again.
    const QPointer<ZelNetworkAccessManager> alive(this);
    ++m_completions;
    request->requestFinished();
    if (!alive)
        return;
    --m_completions;
    delete request;
    releaseLayer(reply);
    // Nothing the host can reach refers to the reply any more; released
    // now, finished replies do not pile up for the client's whole life.
    reply->deleteLater();
}

QNetworkAccessManager* ZelNetworkAccessManager::takeLayer()
{
    // The most recently used first: its connection is the likeliest to
    // still be open.
    return m_idleLayers.isEmpty() ? newLayer() : m_idleLayers.takeLast();
}

QNetworkAccessManager* ZelNetworkAccessManager::newLayer()
{
    auto* layer = new QNetworkAccessManager(this);
    // The portal flow must see the portal's redirect itself; Qt 6 would
    // follow it by default.
    layer->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    layer->setTransferTimeout(m_transferTimeout);
    layer->setProxy(m_clientProxy);
    shareCookieJar(layer);
    connect(
        layer, &QNetworkAccessManager::finished, this, &ZelNetworkAccessManager::requestFinished);
    connect(layer, &QNetworkAccessManager::sslErrors, this, &ZelNetworkAccessManager::sslErrors);
    connect(layer, &QNetworkAccessManager::authenticationRequired, this,
        &ZelNetworkAccessManager::slotAuthenticationRequired);
    m_layers.append(layer);
    return layer;
}

void ZelNetworkAccessManager::releaseLayer(QNetworkReply* reply)
{
    QNetworkAccessManager* layer = reply->manager();
    if (!layer || !m_layers.contains(layer))
        return;
    // After an interim reply (or none at all) the connection may still
    // carry a reply of this request, which Qt would hand to the next request
    // sent there as that request's answer.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool clean = status >= 200 && !m_spentLayers.contains(layer);
    if (!clean || m_idleLayers.size() >= kMaxIdleLayers)
        retireLayer(layer);
    else
        m_idleLayers.append(layer);
}

void ZelNetworkAccessManager::retireLayer(QNetworkAccessManager* layer)
{
    m_layers.removeOne(layer);
    m_idleLayers.removeOne(layer);
    m_spentLayers.removeOne(layer);
    layer->disconnect(this);
    // Its replies may still be on the stack; it goes once they are done.
    layer->deleteLater();
}

void ZelNetworkAccessManager::shareCookieJar(QNetworkAccessManager* layer)
{
    // The layer adopts the store it is given; the client keeps it.
    layer->setCookieJar(m_cookieJar);
    m_cookieJar->setParent(this);
}

void ZelNetworkAccessManager::sslErrors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    // Certificate errors are never ignored: the reply fails with Qt's TLS error.
    Q_UNUSED(reply)
    Q_UNUSED(errors)
}

void ZelNetworkAccessManager::slotAuthenticationRequired(
    QNetworkReply* reply, QAuthenticator* authenticator)
{
    // No credentials are offered; the reply ends with the server's refusal.
    Q_UNUSED(reply)
    Q_UNUSED(authenticator)
    qCDebug(lcZelApi) << "auth required!!!!";
}

QNetworkReply* ZelNetworkAccessManager::send(ZelNetworkRequestBase* request, QIODevice* body)
{
    QNetworkRequest& prepared = request->networkRequest();
    // HTTP/1.1 in both builds; Qt 6 would offer HTTP/2 over TLS.
    prepared.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (m_sslConfiguration)
        prepared.setSslConfiguration(*m_sslConfiguration);
    if (!ZelRefusedReply::isFetchable(prepared.url()))
        return refuse(prepared, body);
    QNetworkAccessManager* layer = takeLayer();
    return body ? layer->post(prepared, body) : layer->get(prepared);
}

QNetworkReply* ZelNetworkAccessManager::refuse(
    const QNetworkRequest& request, const QIODevice* body)
{
    const QNetworkAccessManager::Operation operation
        = body ? QNetworkAccessManager::PostOperation : QNetworkAccessManager::GetOperation;
    // Qt would open file: and data: URLs (and ftp: in Qt 5) itself: a URL
    // of the service's or the portal's making must never read a local file.
    // The refusal finishes like a reply that got no HTTP response.
    auto* reply = new ZelRefusedReply(request, operation, m_refusedReplies);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { requestFinished(reply); });
    return reply;
}

void ZelNetworkAccessManager::track(
    ZelNetworkRequestBase* request, QNetworkReply* reply, ReplySize size)
{
    request->setReply(reply);
    m_requests->append(request);
    if (size == ReplySize::Bounded)
        boundReplySize(reply);
}

void ZelNetworkAccessManager::boundReplySize(QNetworkReply* reply) const
{
    // These replies are read whole once they have finished, so what they
    // buffer meanwhile is all they have received; an endless reply would
    // otherwise grow the host's memory until it dies. Aborting finishes the
    // reply at once, through the usual completion.
    if (m_maxReplySize == 0)
        return;
    const qint64 limit = m_maxReplySize;
    connect(reply, &QNetworkReply::readyRead, this, [reply, limit] {
        if (reply->bytesAvailable() <= limit)
            return;
        qCDebug(lcZelApi).nospace() << "reply over the size limit: " << limit;
        reply->abort();
    });
}

void ZelNetworkAccessManager::discard(ZelNetworkRequestBase* request)
{
    // The reply goes first, so that no transfer reads an upload device or
    // reports back after its request is gone.
    if (QNetworkReply* reply = request->reply()) {
        // Qt reports progress, an error and the end once more while it
        // aborts: no handler of the host's may run then, least of all the
        // one that is destroying the client.
        for (const QMetaMethod& signal :
            { QMetaMethod::fromSignal(&QNetworkReply::downloadProgress),
                QMetaMethod::fromSignal(&QNetworkReply::uploadProgress),
                QMetaMethod::fromSignal(&QNetworkReply::readyRead),
                QMetaMethod::fromSignal(&QNetworkReply::metaDataChanged),
                QMetaMethod::fromSignal(&QNetworkReply::errorOccurred),
                QMetaMethod::fromSignal(&QNetworkReply::finished) })
            QObject::disconnect(reply, signal, nullptr, QMetaMethod());
        reply->abort();
        releaseLayer(reply);
        reply->deleteLater();
    }
    delete request;
}

} // namespace Internal
} // namespace ZelNameSpace
