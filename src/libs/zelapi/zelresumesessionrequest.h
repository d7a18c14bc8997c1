#ifndef ZELRESUMESESSIONREQUEST_H
#define ZELRESUMESESSIONREQUEST_H

#include "zelnetworkrequestbase.h"

namespace ZelNameSpace {
namespace Internal {

// A request kind that adds nothing to the base: it sets no message and
// emits no finished(). Nothing in the library creates one.
class ZELAPI_INTERNAL_EXPORT ZelResumeSessionRequest : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    explicit ZelResumeSessionRequest(QObject* parent);
    ZelResumeSessionRequest(QObject* parent, int id, QString url, QNetworkReply* reply);
    ~ZelResumeSessionRequest() override;

    void requestFinished() override;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELRESUMESESSIONREQUEST_H
