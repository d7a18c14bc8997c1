#ifndef ZELNETWORKACCESSMANAGER_H
#define ZELNETWORKACCESSMANAGER_H

#include "zelapi_export.h"
#include "zelscript.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslError>
#include <QString>

class QAuthenticator;
class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace ZelNameSpace {
namespace Internal {

class ZelNetworkRequestBase;
class ZelResponse;

// The service client the host creates once. It starts every request kind
// under a request id of the host's choosing, routes each finished reply back
// to its request, deletes the request once its finished() has been emitted,
// and keeps the build service's session cookie.
class ZELAPI_EXPORT ZelNetworkAccessManager : public QObject
{
    Q_OBJECT

public:
    explicit ZelNetworkAccessManager(QObject* parent);
    ~ZelNetworkAccessManager() override;

    // True when a TCP connection to the build service host is established
    // within a second; blocks the calling thread meanwhile.
    bool isConnectedToInternet();
    void postFile(int requestId, const QString& url, const QString& file,
        const QString& contentType, bool auth);
    void sendZipToRemoteCompiler(int requestId, const QString& url, const QString& zipFileName);
    void get(int requestId, const QString& url);
    // Starts the portal sign-in from an empty cookie store.
    void ssoFormTalvor(int requestId, const QString& url);
    void ssoAuthTalvor(int requestId, const QString& url, const QString& cookies);
    void downloadBinary(int requestId, const QString& url, const QString& path);
    void signIn(int requestId, const QString& url, const QString& cookie);
    void cancelAllRequests();
    void blessWithCookie(QNetworkRequest& req);

    // The exact bytes sent as the "Cookie" header of authenticated requests.
    QByteArray m_sessionCookie;

    ZelNetworkRequestBase* requestById(int requestId);

    // These set the process-wide application proxy, for every network user
    // of the process; it outlives this object.
    void setProxy(
        const QString& host, quint16 port, const QString& username, const QString& password);
    void setSystemProxy();
    void setNoProxy();

    // The reply texts are parsed as JSON, never run as script.
    ZelScriptValue parseJson(QString msg);
    QList<QPair<QString, QString>> parsePropertiesReply(const QString& propertiesreply);
    void parsePostFileReply(
        const QString& replymsg, QString& projectid, QString& log, QString& buildStatus);

    // The portal web site whose system proxy setSystemProxy() installs.
    QString portalUrl() const;
    void setPortalUrl(const QString& url);
    // Where isConnectedToInternet() connects to.
    QString buildLocation() const;
    quint16 probePort() const;
    void setBuildLocation(const QString& host, quint16 port = 443);

    // Every request started from then on ends like an aborted one
    // (Error::Network) once no bytes have moved for msec; 0 means never.
    void setTransferTimeout(int msec);
    int transferTimeout() const;

    // Every request started from then on but the download (which streams to
    // disk) ends like an aborted one (Error::Network, no body kept) once its
    // reply holds more than this many bytes; 0 means no limit. 64 MiB by default.
    void setMaxReplySize(qint64 bytes);
    qint64 maxReplySize() const;

signals:
    // The channel to the host's script side. The library never emits it; a
    // host that forwards a response through it does so inside the request's
    // finished() handler, while the response is still alive.
    void jsResponse(ZelResponse* response);

private slots:
    void requestFinished(QNetworkReply* reply);
    void sslErrors(QNetworkReply* reply, const QList<QSslError>& errors);
    void slotAuthenticationRequired(QNetworkReply* reply, QAuthenticator* authenticator);

private:
    QNetworkReply* send(ZelNetworkRequestBase* request, QIODevice* body = nullptr);
    enum class ReplySize
    {
        Bounded,
        Unbounded
    };
    void track(
        ZelNetworkRequestBase* request, QNetworkReply* reply, ReplySize size = ReplySize::Bounded);
    void boundReplySize(QNetworkReply* reply) const;
    static void discard(ZelNetworkRequestBase* request);

    QNetworkAccessManager* m_netAccessManager;
    QList<ZelNetworkRequestBase*>* m_requests;
    ZelScriptEngine* m_scriptengine;
    QString m_portalUrl;
    QString m_buildLocation;
    quint16 m_probePort;
    int m_transferTimeout;
    qint64 m_maxReplySize;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELNETWORKACCESSMANAGER_H
