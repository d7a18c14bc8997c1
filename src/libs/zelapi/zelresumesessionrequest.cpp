/*
 * Hands construction and the end of the reply straight to the base class, so m_request stays as
 * the base made it and no signal is added.
 */
#include "zelresumesessionrequest.h"

namespace ZelNameSpace {
namespace Internal {

ZelResumeSessionRequest::ZelResumeSessionRequest(QObject* parent)
    : ZelNetworkRequestBase(parent)
{
}

ZelResumeSessionRequest::ZelResumeSessionRequest(
    QObject* parent, int id, QString url, QNetworkReply* reply)
    : ZelNetworkRequestBase(parent, id, url, reply)
{
}

ZelResumeSessionRequest::~ZelResumeSessionRequest() = default;

void ZelResumeSessionRequest::requestFinished()
{
    ZelNetworkRequestBase::requestFinished();
}

} // namespace Internal
} // namespace ZelNameSpace
