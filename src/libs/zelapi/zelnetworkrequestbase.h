#ifndef ZELNETWORKREQUESTBASE_H
#define ZELNETWORKREQUESTBASE_H

#include "zelapi_export.h"

#include <QNetworkRequest>
#include <QObject>
#include <QUrl>
#include <QVariantMap>

class QNetworkReply;

namespace ZelNameSpace {
namespace Internal {

class ZelResponse;

/**
 * @class ZelNetworkRequestBase zelnetworkrequestbase.h <zelapi/zelnetworkrequestbase.h>
 * @brief Base of every request kind: one HTTP exchange started by the
 * service client.
 *
 * The service client creates the request with itself as parent, sends its
 * networkRequest(), attaches the reply and keeps the request in flight. When
 * the reply has finished it calls requestFinished(): the base creates the
 * ZelResponse with the request id and the HTTP status (or Error::Network),
 * the kind adds its message and side effects and emits finished() last.
 * Right after that the service client deletes the request, and the response
 * with it.
 *
 * A host gets a request from ZelNetworkAccessManager::requestById(),
 * connects to finished() and to the reply's progress signals, and must not
 * keep the pointer past finished() or delete the request.
 */
class ZELAPI_EXPORT ZelNetworkRequestBase : public QObject
{
    Q_OBJECT

public:
    /**
     * Creates an empty request: id 0, no URL, no reply.
     * @param parent the owner; the library passes the service client
     */
    explicit ZelNetworkRequestBase(QObject* parent);
    /**
     * Creates a request for @p url. The base parses the URL as ordinary text
     * but leaves networkRequest() without an address: each kind sets the
     * address and headers of its network request itself.
     * @param parent the owner; the library passes the service client
     * @param id the host's request id
     * @param url the request URL
     * @param reply the reply, or null to attach it later with setReply()
     */
    ZelNetworkRequestBase(QObject* parent, int id, const QString& url, QNetworkReply* reply);
    /** Deletes the response, if any; the reply is not the request's to delete. */
    ~ZelNetworkRequestBase() override;

    /**
     * Changes the request id that the response will carry.
     * @param num the new id
     */
    void setId(int num);
    /**
     * Attaches the reply of the sent network request; the service client
     * calls it when it sends the request.
     * @param nwReply the reply, owned by the network layer
     */
    void setReply(QNetworkReply* nwReply);
    /**
     * Replaces the URL kept by the request. The address the request is sent
     * to (that of networkRequest()) does not change.
     * @param url the URL, parsed as ordinary text
     */
    void setUrl(const QString& url);

    /** @return the request id given by the host */
    int id() const;
    /**
     * @return the network request that the service client sends; changing it
     * after the request has been sent has no effect
     */
    QNetworkRequest& networkRequest();
    /**
     * @return the reply once the request has been sent, else null. It
     * belongs to the library: connect to its @c uploadProgress or
     * @c downloadProgress signals and read its error(), but do not read its
     * body, abort or delete it
     */
    QNetworkReply* reply() const;
    /**
     * @return the response: null before the reply has finished, filled while
     * finished() is emitted, deleted with the request right afterwards
     */
    ZelResponse* response() const;

    /**
     * Turns the finished reply into the response. The service client calls it
     * once; a host never does. The base creates the response with the
     * request id, and the HTTP status or Error::Network when no complete HTTP
     * reply arrived. An interim status (100 to 199, which the network layer
     * delivers as the answer while the final reply after it is lost) is kept
     * and carries Error::Network too. Each kind adds its message and emits
     * finished() last.
     */
    virtual void requestFinished();

    /**
     * Named values of the host's own, attached to the request, for instance
     * what to do with its response. The library never reads or writes them;
     * they die with the request.
     */
    QVariantMap m_state;

signals:
    /**
     * Emitted once, when the response is complete. Read response() inside
     * the handler, with a direct connection (the default, on the service
     * client's thread): the request and its response are deleted as soon as
     * the handlers have returned. A handler may start, look up or cancel
     * other requests.
     */
    void finished();

protected:
    /** The request id given by the host. */
    int m_idNum;
    /** The request URL as given at construction or by setUrl(). */
    QUrl m_requestUrl;
    /** The network request the service client sends; each kind prepares it. */
    QNetworkRequest m_request;
    /** The reply, owned by the network layer; null until set. */
    QNetworkReply* m_networkReply;
    /** The response, a child of the request; null before requestFinished(). */
    ZelResponse* m_zelResponse;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELNETWORKREQUESTBASE_H
