#ifndef ZEL_REQUESTOUTCOME_H
#define ZEL_REQUESTOUTCOME_H

#include <zelnetworkaccessmanager.h>
#include <zelnetworkrequestbase.h>
#include <zelresponse.h>

#include <QList>
#include <QNetworkReply>
#include <QSslError>
#include <QString>
#include <QUrl>

#include <memory>

// What every host keeps of a finished library request; each host's answer
// type adds what only it needs. Header-only, so that the library is linked
// only by the hosts that include this.
struct ReplyOutcome
{
    int errorCode = 0;
    int httpStatus = 0;
    QNetworkReply::NetworkError transportError = QNetworkReply::NoError;
    QString transportText;
    QString message; // as the library gave it: one character per byte
    QString url; // where the request went, without its query
    QByteArray page; // the start of the body, for texts the library does not pass on
    QList<QSslError> sslErrors; // what the TLS handshake found wrong
};

// Copies the outcome; called inside the request's finished() handler, while
// the library's response still lives.
inline void copyOutcome(
    ZelNameSpace::Internal::ZelNetworkRequestBase* request, ReplyOutcome& outcome)
{
    const ZelNameSpace::Internal::ZelResponse* response = request->response();
    outcome.errorCode = response->m_errorCode;
    outcome.httpStatus = response->m_code;
    outcome.message = response->message();
    if (const QNetworkReply* reply = request->reply()) {
        outcome.transportError = reply->error();
        outcome.transportText = reply->errorString();
        outcome.url = reply->url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
    }
}

// The answer of a request the library did not start: it never reaches
// finished(), so its next step is handed this instead.
template <typename Answer> Answer notStartedAnswer()
{
    Answer lost;
    lost.errorCode = ZelNameSpace::Internal::Error::Network;
    lost.transportText = QStringLiteral("the request could not be started");
    return lost;
}

// Starts one library call under `id`: its request, or nullptr once `next`
// has been handed the answer of a request that did not start.
template <typename Answer, typename Start, typename Next>
ZelNameSpace::Internal::ZelNetworkRequestBase* startRequest(
    ZelNameSpace::Internal::ZelNetworkAccessManager* client, int id, const Start& start,
    const Next& next)
{
    start(id);
    ZelNameSpace::Internal::ZelNetworkRequestBase* request = client->requestById(id);
    if (!request || !request->reply()) {
        next(notStartedAnswer<Answer>());
        return nullptr;
    }
    return request;
}

// The errors the reply's TLS handshake reports, kept for the verdict.
inline std::shared_ptr<QList<QSslError>> keepSslErrors(QNetworkReply* reply, QObject* receiver)
{
    auto errors = std::make_shared<QList<QSslError>>();
    QObject::connect(reply, &QNetworkReply::sslErrors, receiver,
        [errors](const QList<QSslError>& reported) { *errors = reported; });
    return errors;
}

#endif // ZEL_REQUESTOUTCOME_H
