#ifndef ZELGETREQUEST_H
#define ZELGETREQUEST_H

#include "zelnetworkrequestbase.h"

namespace ZelNameSpace {
namespace Internal {

/**
 * @class ZelGetRequest zelgetrequest.h <zelapi/zelgetrequest.h>
 * @brief A plain GET whose response message is the reply body; started by
 * ZelNetworkAccessManager::get().
 *
 * The message is the body's JSON text unchanged when the reply's content
 * type is @c application/json, and a quoted string literal of the body
 * otherwise (an error page included: an HTTP error status is no error code).
 */
class ZELAPI_EXPORT ZelGetRequest : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    /**
     * Creates an empty request.
     * @param parent the owner
     */
    explicit ZelGetRequest(QObject* parent);
    /**
     * Prepares a GET of @p url without headers; the service client adds the
     * session cookie.
     * @param parent the owner; the library passes the service client
     * @param id the host's request id
     * @param url the address, parsed as ordinary (not yet encoded) text
     */
    ZelGetRequest(QObject* parent, int id, const QString& url);
    /** Destroys the request and its response. */
    ~ZelGetRequest() override;

    /** Sets the reply body as the message and emits finished(). */
    void requestFinished() override;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELGETREQUEST_H
