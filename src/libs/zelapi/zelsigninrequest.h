#ifndef ZELSIGNINREQUEST_H
#define ZELSIGNINREQUEST_H

#include "zelnetworkrequestbase.h"

#include <QByteArray>

namespace ZelNameSpace {
namespace Internal {

// Signs in to the build service, optionally presenting a cookie the host
// already holds. The cookie the service sets becomes the service client's
// session cookie; the message carries that cookie and the reply body.
class ZELAPI_EXPORT ZelSignInRequest : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    explicit ZelSignInRequest(QObject* parent);
    ZelSignInRequest(QObject* parent, int id, QString url, QString cookie, QNetworkReply* reply);
    ~ZelSignInRequest() override;

    void requestFinished() override;

    // The raw "Set-Cookie" value of the reply, empty when it set none.
    QByteArray m_cookie;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELSIGNINREQUEST_H
