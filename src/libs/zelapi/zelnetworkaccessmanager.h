#ifndef ZELNETWORKACCESSMANAGER_H
#define ZELNETWORKACCESSMANAGER_H

#include "zelapi_export.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QScriptValue>
#include <QSslError>
#include <QString>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QScriptEngine;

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

    void postFile(int requestId, const QString& url, const QString& file,
        const QString& contentType, bool auth);
    void sendZipToRemoteCompiler(int requestId, const QString& url, const QString& zipFileName);
    void get(int requestId, const QString& url);
    void downloadBinary(int requestId, const QString& url, const QString& path);
    void signIn(int requestId, const QString& url, const QString& cookie);
    void cancelAllRequests();
    void blessWithCookie(QNetworkRequest& req);

    // The exact bytes sent as the "Cookie" header of authenticated requests.
    QByteArray m_sessionCookie;

    ZelNetworkRequestBase* requestById(int requestId);

    // The reply texts are parsed as JSON, never run as script.
    QScriptValue parseJson(QString msg);
    QList<QPair<QString, QString>> parsePropertiesReply(const QString& propertiesreply);
    void parsePostFileReply(
        const QString& replymsg, QString& projectid, QString& log, QString& buildStatus);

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
    void track(ZelNetworkRequestBase* request, QNetworkReply* reply);
    static void discard(ZelNetworkRequestBase* request);

    QNetworkAccessManager* m_netAccessManager;
    QList<ZelNetworkRequestBase*>* m_requests;
    QScriptEngine* m_scriptengine;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELNETWORKACCESSMANAGER_H
