#ifndef ZELSIGNINREQUEST_H
#define ZELSIGNINREQUEST_H

#include "zelnetworkrequestbase.h"

#include <QByteArray>

namespace ZelNameSpace {
namespace Internal {

/**
 * @class ZelSignInRequest zelsigninrequest.h <zelapi/zelsigninrequest.h>
 * @brief Signs in to the build service, presenting a cookie the host holds;
 * started by ZelNetworkAccessManager::signIn().
 *
 * When the reply carries a Set-Cookie header, its raw value (attributes such
 * as @c Path included) becomes the service client's
 * ZelNetworkAccessManager::m_sessionCookie before finished() is emitted, so
 * a handler already sees it. The response's message, before quoting, is
 * <tt>SETCOOKIE:\::BODY</tt>: that raw value (empty when the service set no
 * cookie) and the reply body. An HTTP error status such as 401 is no error
 * code; it is in ZelResponse::m_code.
 */
class ZELAPI_EXPORT ZelSignInRequest : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    /**
     * Creates an empty request.
     * @param parent the owner
     */
    explicit ZelSignInRequest(QObject* parent);
    /**
     * Prepares the GET with @p cookie as its Cookie header.
     * @param parent the owner; it must be the service client, whose session
     *        cookie the reply sets
     * @param id the host's request id
     * @param url the sign-in address, already percent-encoded: it is sent as
     *        it stands
     * @param cookie the Cookie header text, or empty to send none. A line
     *        break in it separates cookies: they go out as one header joined
     *        by <tt>"; "</tt>.
     * @param reply the reply, or null to attach it later
     */
    ZelSignInRequest(QObject* parent, int id, QString url, QString cookie, QNetworkReply* reply);
    /** Destroys the request and its response. */
    ~ZelSignInRequest() override;

    /**
     * Stores the reply's cookie as the session cookie, sets the message
     * described with the class and emits finished().
     */
    void requestFinished() override;

    /** The raw Set-Cookie value of the reply, empty when it set none. */
    QByteArray m_cookie;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELSIGNINREQUEST_H
