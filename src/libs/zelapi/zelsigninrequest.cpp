#include "zelsigninrequest.h"

#include "zelconstants.h"
#include "zelnetworkaccessmanager.h"
#include "zelresponse.h"
#include "zeltext_p.h"

#include <QNetworkReply>

namespace ZelNameSpace {
namespace Internal {

namespace {

const char* const kSetCookieHeader = "Set-Cookie";

QByteArray unreadBody(QNetworkReply* reply)
{
    // An aborted reply is closed and has no body left to read.
    return reply->isReadable() ? reply->readAll() : QByteArray();
}

} // namespace

ZelSignInRequest::ZelSignInRequest(QObject* parent)
    : ZelNetworkRequestBase(parent)
{
}

ZelSignInRequest::ZelSignInRequest(
    QObject* parent, int id, QString url, QString cookie, QNetworkReply* reply)
    : ZelNetworkRequestBase(parent, id, url, reply)
{
    // The sign-in address arrives already percent-encoded; encoding it again
    // would turn "%20" into "%2520".
    m_requestUrl = QUrl::fromEncoded(bytesFromText(url));
    m_request = QNetworkRequest(m_requestUrl);
    if (!cookie.isEmpty())
        m_request.setRawHeader("Cookie", bytesFromText(cookie));
}

ZelSignInRequest::~ZelSignInRequest() = default;

void ZelSignInRequest::requestFinished()
{
    ZelNetworkRequestBase::requestFinished();
    m_cookie = m_networkReply->rawHeader(kSetCookieHeader);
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
