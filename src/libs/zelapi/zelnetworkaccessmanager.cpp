#include "zelnetworkaccessmanager.h"

#include "zelgetrequest.h"
#include "zellogging_p.h"
#include "zelresponse.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QScriptEngine>

#include <utility>

namespace ZelNameSpace {
namespace Internal {

ZelNetworkAccessManager::ZelNetworkAccessManager(QObject* parent)
    : QObject(parent)
    , m_netAccessManager(new QNetworkAccessManager(this))
    , m_requests(new QList<ZelNetworkRequestBase*>)
    , m_scriptengine(new QScriptEngine(this))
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

void ZelNetworkAccessManager::get(int requestId, const QString& url)
{
    auto* request = new ZelGetRequest(this, requestId, url);
    blessWithCookie(request->networkRequest());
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
