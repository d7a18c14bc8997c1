#ifndef ZELGETREQUEST_H
#define ZELGETREQUEST_H

#include "zelnetworkrequestbase.h"

namespace ZelNameSpace {
namespace Internal {

// A plain GET whose response message is the reply body.
class ZELAPI_EXPORT ZelGetRequest : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    explicit ZelGetRequest(QObject* parent);
    ZelGetRequest(QObject* parent, int id, const QString& url);
    ~ZelGetRequest() override;

    void requestFinished() override;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELGETREQUEST_H
