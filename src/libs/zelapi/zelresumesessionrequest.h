#ifndef ZELRESUMESESSIONREQUEST_H
#define ZELRESUMESESSIONREQUEST_H

#include "zelnetworkrequestbase.h"

namespace ZelNameSpace {
namespace Internal {

/**
 * @class ZelResumeSessionRequest zelresumesessionrequest.h <zelapi/zelresumesessionrequest.h>
 * @brief A request kind that adds nothing to the base: it sets no message
 * and emits no finished().
 *
 * Nothing in the library creates one, and only the debug library (zelapid)
 * exports it; a host has no use for it.
 */
class ZELAPI_INTERNAL_EXPORT ZelResumeSessionRequest : public ZelNetworkRequestBase
{
    Q_OBJECT

public:
    /**
     * Creates an empty request.
     * @param parent the owner
     */
    explicit ZelResumeSessionRequest(QObject* parent);
    /**
     * Creates a request as the base does; its network request has no address.
     * @param parent the owner
     * @param id the request id
     * @param url the request URL, kept but not sent to
     * @param reply the reply, or null
     */
    ZelResumeSessionRequest(QObject* parent, int id, QString url, QNetworkReply* reply);
    /** Destroys the request and its response. */
    ~ZelResumeSessionRequest() override;

    /** Builds the base's response only: no message, and no finished(). */
    void requestFinished() override;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELRESUMESESSIONREQUEST_H
