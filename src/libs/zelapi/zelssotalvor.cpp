#include "zelssotalvor.h"

#include "zelconstants.h"
#include "zelhttp_p.h"
#include "zellogging_p.h"
#include "zelresponse.h"
#include "zeltext_p.h"

#include <QNetworkReply>

namespace ZelNameSpace {
namespace Internal {

namespace {

// The portal's login form carries its ticket as name="lt" value="...";
// the search is literal, so other spellings of the attribute are not found.
const QLatin1String kTicketMarker("name=\"lt\" value=\"");

QString separator()
{
    return QLatin1String(Constants::JS_MESSAGE_SEPARATOR);
}

// Several Set-Cookie lines arrive joined by line feeds.
QByteArray setCookieOf(const QNetworkReply* reply)
{
    return reply->rawHeader("Set-Cookie");
}

} // namespace

ZelSsoFormTalvor::ZelSsoFormTalvor(QObject* parent)
    : ZelNetworkRequestBase(parent)
{
}

QString ZelSsoFormTalvor::specialIdIn(const QString& page)
{
    const int marker = page.indexOf(kTicketMarker);
    if (marker < 0)
        return QString();
    const int start = marker + kTicketMarker.size();
    const int end = page.indexOf(QLatin1Char('"'), start);
    return end < 0 ? page.mid(start) : page.mid(start, end - start);
}

ZelSsoFormTalvor::ZelSsoFormTalvor(QObject* parent, int id, QString url, QNetworkReply* reply)
    : ZelNetworkRequestBase(parent, id, url, reply)
{
    m_requestUrl = alreadyEncodedUrl(url);
    m_request = QNetworkRequest(m_requestUrl);
}

ZelSsoFormTalvor::~ZelSsoFormTalvor() = default;

void ZelSsoFormTalvor::requestFinished()
{
    ZelNetworkRequestBase::requestFinished();
    const QByteArray body = unreadBody(m_networkReply);
    const QString page = textFromBytes(body);
    qCDebug(lcZelApi).nospace().noquote() << "form content:" << page;

    m_talvorSSOSpecialId = specialIdIn(page);
    if (!m_talvorSSOSpecialId.isEmpty()) {
        m_zelResponse->setMessage(
            m_talvorSSOSpecialId + separator() + textFromBytes(setCookieOf(m_networkReply)));
    } else {
        m_zelResponse->setMessage(
            textFromBytes("Location: " + m_networkReply->rawHeader("Location") + '\n' + body));
    }
    emit finished();
}

ZelSsoAuthTalvor::ZelSsoAuthTalvor(QObject* parent)
    : ZelNetworkRequestBase(parent)
{
}

ZelSsoAuthTalvor::ZelSsoAuthTalvor(
    QObject* parent, int id, QString url, QString cookies, QNetworkReply* reply)
    : ZelNetworkRequestBase(parent, id, url, reply)
{
    m_requestUrl = alreadyEncodedUrl(url);
    m_request = QNetworkRequest(m_requestUrl);
    // The host's cookie text goes out as given, but for its line breaks; the
    // portal judges it.
    setCookieHeader(m_request, bytesFromText(cookies));
}

ZelSsoAuthTalvor::~ZelSsoAuthTalvor() = default;

void ZelSsoAuthTalvor::requestFinished()
{
    ZelNetworkRequestBase::requestFinished();
    QString message;
    // Any reply naming a Location counts as the portal's redirect, whatever
    // its status; its page is of no interest then.
    if (m_networkReply->hasRawHeader("Location")) {
        m_talvorSSOCookie = setCookieOf(m_networkReply);
        m_location = textFromBytes(m_networkReply->rawHeader("Location"));
        message = QLatin1String("1") + separator() + textFromBytes(m_talvorSSOCookie) + separator()
            + m_location;
    } else {
        message = QStringLiteral("0");
        m_talvorSSOSpecialId
            = ZelSsoFormTalvor::specialIdIn(textFromBytes(unreadBody(m_networkReply)));
        if (!m_talvorSSOSpecialId.isEmpty()) {
            m_talvorSSOCookie = setCookieOf(m_networkReply);
            message += separator() + textFromBytes(m_talvorSSOCookie) + separator()
                + m_talvorSSOSpecialId;
        }
    }
    m_zelResponse->setMessage(message);
    emit finished();
}

} // namespace Internal
} // namespace ZelNameSpace
