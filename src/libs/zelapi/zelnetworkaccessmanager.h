#ifndef ZELNETWORKACCESSMANAGER_H
#define ZELNETWORKACCESSMANAGER_H

#include "zelapi_export.h"
#include "zelscript.h"

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

#include <optional>

class QAuthenticator;
class QIODevice;
class QNetworkAccessManager;
class QNetworkCookieJar;
class QNetworkReply;
class QNetworkRequest;

/**
 * @brief Everything of the zelapi library.
 */
namespace ZelNameSpace {
/**
 * @brief The library's classes: the service client ZelNetworkAccessManager,
 * the request kinds, ZelResponse and the packing classes ZelBuild and ZelZipper.
 */
namespace Internal {

class ZelNetworkRequestBase;
class ZelResponse;

/**
 * @class ZelNetworkAccessManager zelnetworkaccessmanager.h <zelapi/zelnetworkaccessmanager.h>
 * @brief The service client: the one object through which a host talks to
 * the build service and the developer portal.
 *
 * The host creates one and calls its start operations (get(), signIn(),
 * ssoFormTalvor(), ssoAuthTalvor(), postFile(), sendZipToRemoteCompiler(),
 * downloadBinary()). Each returns at once; it creates a request object, sends
 * it and keeps it in a registry of requests in flight. The host reaches the
 * request with requestById() right after starting it, connects to its
 * ZelNetworkRequestBase::finished() signal and reads
 * ZelNetworkRequestBase::response() inside the handler. The request and its
 * response are deleted as soon as that handler returns.
 *
 * A start operation checks nothing and returns nothing: a malformed URL, an
 * unreachable host or a missing file shows in the response. The request id
 * is the host's choice and is not checked for uniqueness. Only @c http and
 * @c https URLs are fetched: a request for any other (@c file:, @c data:,
 * @c ftp:, or a URL without a scheme) sends and reads nothing and ends,
 * from the event loop, with Error::Network and its one finished(), so that
 * no URL a service or a portal hands over can make the host read a file.
 *
 * Threads: create the service client on the thread that runs its event loop
 * (an IDE's GUI thread) and call every member there; requests finish on that
 * thread while it runs its event loop. Nothing is locked. Never run a nested
 * event loop to wait for a request: connect its finished() signal instead.
 *
 * Ownership: the service client owns its network layer, its script engine
 * and every request; it never hands ownership of a request or a response to
 * the host. Destroying it deletes the requests still in flight without a
 * response and without their finished() signal. A host may destroy it inside
 * a request's finished() handler (a plug-in unloaded on its last answer),
 * or in a handler of a reply's downloadProgress() or uploadProgress():
 * nothing touches the client afterwards, no signal of its replies reaches
 * the host once the deletion has begun (Qt would report progress, the error
 * and the end once more while it aborts them), and its network layer goes
 * at the event loop's next turn, once Qt has let go of the reply.
 *
 * Certificate errors are never ignored, and servers that ask for HTTP
 * credentials are offered none; both end as the reply's failure. To trust a
 * further certificate authority for this client alone, give it a TLS
 * configuration of its own with setSslConfiguration(); to trust it in the
 * whole process, add it to the default QSslConfiguration before starting
 * requests. Redirects are never followed (a 3xx reply reaches
 * the host as it came) and every request speaks HTTP/1.1, in the Qt 5 and
 * the Qt 6 build alike.
 */
class ZELAPI_EXPORT ZelNetworkAccessManager : public QObject
{
    Q_OBJECT

public:
    /**
     * Creates the service client with its own network layer and script engine.
     * @param parent the owner, or null when the host deletes it itself
     */
    explicit ZelNetworkAccessManager(QObject* parent);
    /**
     * Deletes the requests still in flight, without a response and without
     * emitting their finished() signal or any signal of their replies, and
     * then the network layer.
     */
    ~ZelNetworkAccessManager() override;

    /**
     * Probes whether the build service host accepts connections: opens a TCP
     * connection to buildLocation() on probePort() through the client's proxy
     * (setClientProxy(); by default the application proxy), sends nothing and
     * drops it. Blocks the calling thread for up to
     * one second; call it before a session, not from a busy UI.
     * @return true when the connection was established within one second;
     * false for every failure alike
     */
    bool isConnectedToInternet();
    /**
     * Uploads one local file as the raw body of an HTTP POST (no multipart
     * framing). The file is opened at once and never read into memory: in
     * the Qt 6 build on Linux its mapped bytes are posted, elsewhere it is
     * read as the upload proceeds (the host guide says where and why).
     * Nothing else may write, shorten, move or delete it until the request
     * has finished. With a content type the request also sends
     * @c Content-Type, @c Content-Length and
     * <tt>Content-Disposition: attachment; filename=NAME</tt> (the file's name
     * without its directory); a line break in either value goes out as a
     * space, so no text of the host's can add a header.
     *
     * The response (a ZelPostFileRequest's) holds the HTTP status and the
     * reply body as message, JSON text unchanged; parsePostFileReply() reads
     * the build service's answer. A file that cannot be opened ends as
     * Error::FileOpen, without anything sent.
     * @param requestId the host's id for the request, copied into the response
     * @param url the upload address, parsed as ordinary (not yet encoded) text
     * @param file the path of the file to send
     * @param contentType the MIME type, or empty to send no content headers
     * @param auth true to send the session cookie m_sessionCookie
     */
    void postFile(int requestId, const QString& url, const QString& file,
        const QString& contentType, bool auth);
    /**
     * Uploads a project archive made by ZelBuild: postFile() with the content
     * type @c application/zip and the session cookie.
     * @param requestId the host's id for the request, copied into the response
     * @param url the upload address; ZelBuild::processFinished() hands it over
     * @param zipFileName the archive's path; ZelBuild::processFinished() hands it over
     */
    void sendZipToRemoteCompiler(int requestId, const QString& url, const QString& zipFileName);
    /**
     * Sends an HTTP GET with the session cookie (see blessWithCookie()). The
     * response (a ZelGetRequest's) holds the HTTP status and the reply body
     * as message: the JSON text unchanged for an @c application/json reply,
     * a quoted string literal otherwise.
     * @param requestId the host's id for the request, copied into the response
     * @param url the address, parsed as ordinary (not yet encoded) text
     */
    void get(int requestId, const QString& url);
    /**
     * First step of the portal's single sign-on ("Talvor"): replaces the
     * network layer's cookie store with an empty one (every cookie it held is
     * dropped; m_sessionCookie is not touched) and fetches the portal's login
     * page with a GET. The portal's cookies stay in the new store for the
     * next step, ssoAuthTalvor().
     *
     * The response's message (a ZelSsoFormTalvor's, quoted) is
     * <tt>TICKET:\::SETCOOKIE</tt> when the page holds a login ticket (the
     * value of its @c lt form field): @c SETCOOKIE is the raw value of the
     * reply's Set-Cookie header, several cookies separated by line feeds.
     * Without a ticket it is <tt>Location: TARGET</tt>, a line feed and the
     * page text.
     * @param requestId the host's id for the request, copied into the response
     * @param url the login page's address, already percent-encoded
     */
    void ssoFormTalvor(int requestId, const QString& url);
    /**
     * Second step of the portal's single sign-on: sends a GET to @p url with
     * the host's cookie text as its Cookie header and reports, without
     * following it, whether the portal redirected. The host builds the URL
     * from the ticket of ssoFormTalvor() and the user's credentials,
     * percent-encoding each value; the library never writes a URL's query to
     * its trace.
     *
     * The response's message (a ZelSsoAuthTalvor's, quoted) is
     * <tt>1:\::SETCOOKIE:\::LOCATION</tt> when the reply names a Location (the
     * portal accepted the credentials), <tt>0:\::SETCOOKIE:\::TICKET</tt> when
     * it returned a page with a new login ticket (it refused them), and
     * <tt>0</tt> otherwise.
     * @param requestId the host's id for the request, copied into the response
     * @param url the authentication address, already percent-encoded
     * @param cookies the Cookie header text, for instance <tt>a=1; b=2</tt>.
     *        A line break in it separates cookies: they go out as one
     *        header joined by <tt>"; "</tt>.
     */
    void ssoAuthTalvor(int requestId, const QString& url, const QString& cookies);
    /**
     * Downloads one build product with a GET carrying the session cookie and
     * saves it in the directory @p path, named after the reply's
     * @c content-disposition header (<tt>filename="NAME"</tt>, reduced to its
     * last path component; @c bin when the header names none). The body
     * streams to a temporary file that replaces the target only when the
     * whole body of a 2xx reply has arrived; any other reply saves nothing.
     * The reply size limit does not apply to a download.
     *
     * The response (a ZelDownloadBinaryRequest's) holds the HTTP status and,
     * on success, the saved file's path as a quoted string literal. A file
     * that cannot be saved ends as Error::FileSave with an empty message.
     * @param requestId the host's id for the request, copied into the response
     * @param url the address, parsed as ordinary (not yet encoded) text
     * @param path the builds directory; it must exist, it is not created
     */
    void downloadBinary(int requestId, const QString& url, const QString& path);
    /**
     * Signs in to the build service with a GET, presenting @p cookie (for
     * instance the portal's cookies from ssoAuthTalvor()) as its Cookie
     * header. A non-empty @p cookie becomes m_sessionCookie at once; when the
     * reply sets a cookie, its raw Set-Cookie value replaces it, before
     * finished() is emitted.
     *
     * The response's message (a ZelSignInRequest's, quoted) is
     * <tt>SETCOOKIE:\::BODY</tt>: the reply's raw Set-Cookie value (empty when
     * it set none) and its body.
     * @param requestId the host's id for the request, copied into the response
     * @param url the sign-in address, already percent-encoded
     * @param cookie the Cookie header text, or empty to send none. A line
     *        break in it separates cookies: they go out as one header joined
     *        by <tt>"; "</tt>.
     */
    void signIn(int requestId, const QString& url, const QString& cookie);
    /**
     * Ends one request in flight as cancelAllRequests() ends each: its reply
     * is aborted and the request emits finished() once, inside this call,
     * with a response carrying Error::Network (and the HTTP status when one
     * had already arrived). Other requests go on. Safe to call from a
     * finished() handler.
     * @param requestId the id the request was started with; when several
     * requests in flight share it, the first one requestById() finds is
     * ended. An id no request in flight carries does nothing.
     */
    void cancelRequest(int requestId);
    /**
     * Ends every request in flight. Each reply is aborted; a request whose
     * reply finishes on the abort emits finished() with a response carrying
     * Error::Network, inside this call. Requests left over (among them any
     * that those handlers started) are deleted without a response. Safe to
     * call from a finished() handler.
     */
    void cancelAllRequests();
    /**
     * Sets the Cookie header of @p req to m_sessionCookie, replacing any
     * Cookie header it had; while no session cookie is known the request
     * goes without one. get() and downloadBinary() use it; a host may bless a
     * request of its own with it.
     * @param req the request to change
     */
    void blessWithCookie(QNetworkRequest& req);

    /**
     * The build service's session cookie, as the bytes of a Cookie header
     * sent with get(), downloadBinary() and postFile() with @c auth. Empty
     * until signIn() (which writes it, see there); the library never clears
     * it. A host may read it to know whether a session stands, or set it to
     * resume a session it kept. Line breaks in it separate cookies on the
     * wire, as in signIn().
     */
    QByteArray m_sessionCookie;

    /**
     * Finds a request in flight. Call it right after starting a request to
     * connect to its finished() signal; the pointer stays valid until that
     * signal's handlers have returned.
     * @param requestId the id the request was started with
     * @return the first request in flight with that id, in the order they
     * were started, or null; a request is no longer found once it has
     * finished, not even inside its own finished() handler
     */
    ZelNetworkRequestBase* requestById(int requestId);

    /**
     * Installs an HTTP proxy as the process-wide application proxy, used by
     * every request and by isConnectedToInternet(), but for loopback
     * (127.0.0.1, ::1, any host called localhost), which goes direct. It
     * affects every network user of the host process and outlives the
     * service client.
     * @param host the proxy's host name; a leading @c http:// is removed
     * @param port the proxy's port
     * @param username the proxy user, or empty for none
     * @param password the proxy password, or empty for none
     */
    void setProxy(
        const QString& host, quint16 port, const QString& username, const QString& password);
    /**
     * Installs, as the process-wide application proxy, the first proxy that
     * the system's configuration names for portalUrl(), or a direct
     * connection when it names none. Loopback goes direct, as with
     * setProxy(). A later change of the system configuration takes effect
     * only at the next call.
     */
    void setSystemProxy();
    /** Makes every request of the process go direct, without a proxy. */
    void setNoProxy();

    /**
     * Sets the proxy of this client alone, for every request it starts from
     * then on and for isConnectedToInternet(); the process-wide application
     * proxy of setProxy(), setSystemProxy() and setNoProxy() and every other
     * network user of the process are left as they are. A plug-in inside an
     * IDE uses this one, so that the IDE's own connections keep their proxy.
     * Unlike the application proxy, it carries loopback too: with an HTTP
     * proxy here, a request to 127.0.0.1 or localhost goes through it.
     * @param proxy the proxy, for instance an HTTP proxy with host, port,
     * user and password; a QNetworkProxy::NoProxy value makes this client go
     * direct; a QNetworkProxy::DefaultProxy value (the initial one) makes it
     * follow the application proxy again
     */
    void setClientProxy(const QNetworkProxy& proxy);
    /**
     * @return the proxy set with setClientProxy(); a QNetworkProxy::DefaultProxy
     * value while the client follows the application proxy
     */
    QNetworkProxy clientProxy() const;

    /**
     * Sets the TLS configuration of this client alone: every request it
     * starts from then on (portal, sign-in, get, upload and download) uses
     * it, and nothing else in the process does. A plug-in that must trust
     * its own service's certificate authority adds it here instead of to
     * the process-wide default:
     * @code
     * QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
     * tls.setCaCertificates(tls.caCertificates() + QSslCertificate::fromPath(caFile));
     * client->setSslConfiguration(tls);
     * @endcode
     * Certificate errors are still never ignored. Call it before starting
     * requests. It also drops the connections the client keeps open, so
     * that later requests are verified afresh; the connection of a request
     * in flight goes once that request has ended and is never used again.
     * @param configuration the configuration, taken as a whole (certificate
     * authorities, protocols, ciphers, client certificate)
     */
    void setSslConfiguration(const QSslConfiguration& configuration);
    /**
     * @return the configuration set with setSslConfiguration(); until it has
     * been called, the process default (QSslConfiguration::defaultConfiguration())
     * as it stands at this call, which the client's requests use then
     */
    QSslConfiguration sslConfiguration() const;

    /**
     * Parses a JSON text (typically a response's message) into a value of the
     * service client's script engine. The text is only parsed, never run as
     * script. The value is a QScriptValue in the Qt 5 build and a QJSValue
     * in the Qt 6 build (see ZelScriptValue); it stays usable while the service
     * client lives. A text that is not JSON gives the engine's error value and
     * one debug line with the parser's error.
     * @param msg the JSON text
     * @return the parsed value
     */
    ZelScriptValue parseJson(QString msg);
    /**
     * Reads the build service's list of build targets (the reply to a GET of
     * its properties):
     * <tt>{"titles":{"os":{KEY:TITLE}},"map":{"os":{KEY:{"qt":{VERSION:{}}}}}}</tt>.
     * @param propertiesreply the reply's JSON text
     * @return one pair per target system, in the order of the reply text: the
     * title, and the selection text <tt>pSet[os]=KEY&pSet[qt]=VERSION</tt>
     * (the system's first toolkit version, inserted unencoded) to append to
     * the upload URL's query; empty when the text holds no targets
     */
    QList<QPair<QString, QString>> parsePropertiesReply(const QString& propertiesreply);
    /**
     * Reads the build service's answer to an upload or to a status query:
     * <tt>{"project":ID,"results":[{"status":STATUS,"log":LOG}]}</tt>. Only the
     * first result is read; a missing member, or a text that is not JSON,
     * gives an empty text. All three outputs are written every time.
     * @param replymsg the reply's JSON text
     * @param projectid receives the project id
     * @param log receives the build log
     * @param buildStatus receives the build status
     */
    void parsePostFileReply(
        const QString& replymsg, QString& projectid, QString& log, QString& buildStatus);

    /**
     * @return the portal web site for which setSystemProxy() asks the system's
     * proxy configuration; by default @c http:// and the host of the CMake
     * setting @c ZELAPI_PORTAL_HOST
     */
    QString portalUrl() const;
    /**
     * Sets the portal web site for which setSystemProxy() asks.
     * @param url the web site's URL
     */
    void setPortalUrl(const QString& url);
    /**
     * @return the host isConnectedToInternet() probes; by default
     * Constants::BUILD_LOCATION
     */
    QString buildLocation() const;
    /** @return the port isConnectedToInternet() probes; by default 443 */
    quint16 probePort() const;
    /**
     * Sets where isConnectedToInternet() connects to.
     * @param host the build service's host name
     * @param port its port
     */
    void setBuildLocation(const QString& host, quint16 port = 443);

    /**
     * Sets the stall limit of the requests started from then on: a request
     * during which no byte moves for @p msec is aborted and ends as
     * Error::Network. Requests already in flight keep their limit.
     * @param msec the limit in milliseconds; 0 (the default) or less means none
     */
    void setTransferTimeout(int msec);
    /** @return the stall limit in milliseconds, 0 when there is none */
    int transferTimeout() const;

    /**
     * Sets the size limit of the replies of the requests started from then
     * on, downloads excepted (they stream to disk): a reply that holds more
     * than @p bytes is aborted and ends as Error::Network, with its
     * finished() emitted once and nothing of its body kept. The limit guards
     * the host's memory against an endless reply.
     * @param bytes the limit; 0 means none; 64 MiB by default
     */
    void setMaxReplySize(qint64 bytes);
    /** @return the reply size limit in bytes, 0 when there is none */
    qint64 maxReplySize() const;

signals:
    /**
     * The channel to the host's script side. The library never emits it. A
     * host that forwards responses through it emits it inside the request's
     * finished() handler, while the response is alive, and connects its
     * receivers directly (never queued).
     * @param response the response to hand over; it dies with its request
     */
    void jsResponse(ZelResponse* response);

private slots:
    void requestFinished(QNetworkReply* reply);
    void sslErrors(QNetworkReply* reply, const QList<QSslError>& errors);
    void slotAuthenticationRequired(QNetworkReply* reply, QAuthenticator* authenticator);

private:
    QNetworkReply* send(ZelNetworkRequestBase* request, QIODevice* body = nullptr);
    QNetworkReply* refuse(const QNetworkRequest& request, const QIODevice* body);
    enum class ReplySize
    {
        Bounded,
        Unbounded
    };
    void track(
        ZelNetworkRequestBase* request, QNetworkReply* reply, ReplySize size = ReplySize::Bounded);
    void boundReplySize(QNetworkReply* reply) const;
    void discard(ZelNetworkRequestBase* request);
    void complete(int index);
    QNetworkAccessManager* takeLayer();
    QNetworkAccessManager* newLayer();
    void releaseLayer(QNetworkReply* reply);
    void retireLayer(QNetworkAccessManager* layer);
    void shareCookieJar(QNetworkAccessManager* layer);

    // The network layers: one per request in flight, so that no request
    // shares a connection with another while either is in flight. A layer
    // goes back to m_idleLayers (and its kept-open connections to the next
    // request) only once its request ended with a final reply; one that met
    // an interim reply may still hold the final reply on its connection.
    QList<QNetworkAccessManager*> m_layers;
    QList<QNetworkAccessManager*> m_idleLayers;
    // Layers in use that go once their request ends (their connections were
    // verified under an earlier TLS configuration).
    QList<QNetworkAccessManager*> m_spentLayers;
    // One cookie store for every layer; the client owns it.
    QNetworkCookieJar* m_cookieJar;
    QNetworkProxy m_clientProxy;
    // Parent of the replies refused without a network layer.
    QObject* m_refusedReplies;
    QList<ZelNetworkRequestBase*>* m_requests;
    ZelScriptEngine* m_scriptengine;
    QString m_portalUrl;
    QString m_buildLocation;
    quint16 m_probePort;
    int m_transferTimeout;
    qint64 m_maxReplySize;
    // Completions running on the stack: a handler of one may destroy the client.
    int m_completions;
    // Unset while the client follows the process default.
    std::optional<QSslConfiguration> m_sslConfiguration;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELNETWORKACCESSMANAGER_H
