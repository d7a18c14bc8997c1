#ifndef ZEL_REQUESTOUTCOME_H
#define ZEL_REQUESTOUTCOME_H

#include <zelnetworkrequestbase.h>
#include <zelresponse.h>

#include <QNetworkReply>
#include <QString>

// What every host keeps of a finished library request. Each host has an
// answer type of its own (with what only it needs); these fill the fields
// they all share: errorCode, httpStatus, transportError, transportText and
// message. Templates, so that the library is linked only by the hosts that
// include this.

// Copies the outcome; called inside the request's finished() handler, while
// the library's response still lives.
template <typename Answer>
void copyOutcome(ZelNameSpace::Internal::ZelNetworkRequestBase* request, Answer& answer)
{
    const ZelNameSpace::Internal::ZelResponse* response = request->response();
    answer.errorCode = response->m_errorCode;
    answer.httpStatus = response->m_code;
    answer.message = response->message();
    if (const QNetworkReply* reply = request->reply()) {
        answer.transportError = reply->error();
        answer.transportText = reply->errorString();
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

#endif // ZEL_REQUESTOUTCOME_H
