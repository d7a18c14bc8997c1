#include "zelnetworkrequestbase.h"

#include "zelhttp_p.h"
#include "zellogging_p.h"
#include "zelresponse.h"

#include <QNetworkReply>

#include <algorithm>

namespace ZelNameSpace {
namespace Internal {

namespace {

// Errors of the transfer itself (connection, TLS, proxy, time-out, abort,
// malformed reply), as opposed to those Qt derives from an HTTP status:
// content and server errors, and ProtocolInvalidOperationError for 400.
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
        || error == QNetworkReply::ProtocolUnknownError || error == QNetworkReply::ProtocolFailure;
}

bool isContentLength(const QByteArray& value)
{
    return !value.isEmpty()
        && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A "Content-Length" that is negative, not a number, or repeated with
// different values leaves the body's end unknown; Qt then reads up to the
// end of the connection and calls that a success. Repeated headers arrive
// joined by commas.
bool hasUnusableContentLength(const QNetworkReply* reply)
{
    if (!reply || !reply->hasRawHeader("Content-Length"))
        return false;
    const QList<QByteArray> values = reply->rawHeader("Content-Length").split(',');
    const QByteArray first = values.first().trimmed();
    return std::any_of(values.begin(), values.end(), [&first](const QByteArray& value) {
        return value.trimmed() != first || !isContentLength(first);
    });
}

int httpStatusOf(const QNetworkReply* reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

} // namespace

ZelNetworkRequestBase::ZelNetworkRequestBase(QObject* parent)
    : QObject(parent)
    , m_idNum(0)
    , m_networkReply(nullptr)
    , m_zelResponse(nullptr)
{
}

ZelNetworkRequestBase::ZelNetworkRequestBase(
    QObject* parent, int id, const QString& url, QNetworkReply* reply)
    : QObject(parent)
    , m_idNum(id)
    , m_requestUrl(url)
    , m_networkReply(reply)
    , m_zelResponse(nullptr)
{
    // User information and query may hold credentials: they stay out of the trace.
    qCDebug(lcZelApi).nospace().noquote()
        << "create req "
        << m_requestUrl.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

ZelNetworkRequestBase::~ZelNetworkRequestBase() = default;

void ZelNetworkRequestBase::setId(int num)
{
    m_idNum = num;
}

void ZelNetworkRequestBase::setReply(QNetworkReply* nwReply)
{
    m_networkReply = nwReply;
}

void ZelNetworkRequestBase::setUrl(const QString& url)
{
    m_requestUrl = QUrl(url);
}

int ZelNetworkRequestBase::id() const
{
    return m_idNum;
}

QNetworkRequest& ZelNetworkRequestBase::networkRequest()
{
    return m_request;
}

QNetworkReply* ZelNetworkRequestBase::reply() const
{
    return m_networkReply;
}

ZelResponse* ZelNetworkRequestBase::response() const
{
    return m_zelResponse;
}

void ZelNetworkRequestBase::requestFinished()
{
    qCDebug(lcZelApi) << "req finished";
    m_zelResponse = new ZelResponse(this);
    m_zelResponse->m_requestId = m_idNum;

    const int httpStatusCode = httpStatusOf(m_networkReply);
    if (httpStatusCode != 0)
        m_zelResponse->m_code = httpStatusCode;
    // A status line followed by a broken transfer is still a failed transfer,
    // and an interim reply is no answer: the final one it announced is lost.
    if (httpStatusCode == 0 || isInterimStatus(httpStatusCode)
        || isTransportFailure(m_networkReply->error()) || hasUnusableContentLength(m_networkReply))
        m_zelResponse->m_errorCode = Error::Network;
}

} // namespace Internal
} // namespace ZelNameSpace
