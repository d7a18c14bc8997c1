/*
 * Prepares a sign-in request and turns its reply into one message, cookie first and body second.
 * The base's requestFinished() has to run first because it creates the response filled here. The
 * client's session cookie is updated before finished() goes out.
 */
#include "zelsigninrequest.h"

#include "zelconstants.h"
#include "zelhttp_p.h"
#include "zelnetworkaccessmanager.h"
#include "zelresponse.h"
#include "zeltext_p.h"

#include <QNetworkReply>

namespace ZelNameSpace {
namespace Internal {

namespace {

const char* const kSetCookieHeader = "Set-Cookie";

} // namespace

ZelSignInRequest::ZelSignInRequest(QObject* parent)
    : ZelNetworkRequestBase(parent)
{
}

ZelSignInRequest::ZelSignInRequest(
    QObject* parent, int id, QString url, QString cookie, QNetworkReply* reply)
    : ZelNetworkRequestBase(parent, id, url, reply)
{
    m_requestUrl = alreadyEncodedUrl(url);
    // Assigning a new request discards headers set earlier, so the cookie has to follow.
    m_request = QNetworkRequest(m_requestUrl);
    if (!cookie.isEmpty())
        setCookieHeader(m_request, bytesFromText(cookie));
}

ZelSignInRequest::~ZelSignInRequest() = default;

void ZelSignInRequest::requestFinished()
{
    ZelNetworkRequestBase::requestFinished();
    m_cookie = m_networkReply->rawHeader(kSetCookieHeader);
    // A reply without the header leaves the client's earlier session cookie in place, although
    // m_cookie is now empty.
    if (m_networkReply->hasRawHeader(kSetCookieHeader)) {
        if (auto* client = qobject_cast<ZelNetworkAccessManager*>(parent()))
            client->m_sessionCookie = m_cookie;
    }

    QString message;
    message.append(textFromBytes(m_cookie));
    message.append(QLatin1String(Constants::JS_MESSAGE_SEPARATOR));
    message.append(textFromBytes(unreadBody(m_networkReply)));
    m_zelResponse->setMessage(message);
    emit finished();
}

} // namespace Internal
} // namespace ZelNameSpace
