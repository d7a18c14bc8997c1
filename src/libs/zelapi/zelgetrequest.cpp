/*
 * Builds a GET from the URL and, once the manager sees the reply finish, fills the response from
 * it before announcing completion.
 */
#include "zelgetrequest.h"

#include "zelresponse.h"

namespace ZelNameSpace {
namespace Internal {

ZelGetRequest::ZelGetRequest(QObject* parent)
    : ZelNetworkRequestBase(parent)
{
}

ZelGetRequest::ZelGetRequest(QObject* parent, int id, const QString& url)
    : ZelNetworkRequestBase(parent, id, url, nullptr)
{
    m_request = QNetworkRequest(QUrl(url));
}

ZelGetRequest::~ZelGetRequest() = default;

void ZelGetRequest::requestFinished()
{
    ZelNetworkRequestBase::requestFinished();
    m_zelResponse->setMessage(m_networkReply);
    // Stays last: a handler may destroy the client, and this request with it.
    emit finished();
}

} // namespace Internal
} // namespace ZelNameSpace
