#ifndef ZEL_RESPONSEWATCH_H
#define ZEL_RESPONSEWATCH_H

#include <zelnetworkaccessmanager.h>
#include <zelnetworkrequestbase.h>
#include <zelresponse.h>

#include <QObject>
#include <QString>
#include <QTest>

#include <memory>

// What a host's finished() handler saw of a response, copied while the
// response was alive (it dies with its request right after the handler).
struct Outcome
{
    int finishedCount = 0;
    int requestId = -1;
    int errorCode = -1;
    int code = -1;
    QString message;
};

// Watches the in-flight request with this id (the first one, as requestById
// finds it).
inline std::shared_ptr<Outcome> watchRequest(
    ZelNameSpace::Internal::ZelNetworkAccessManager& client, int requestId)
{
    using namespace ZelNameSpace::Internal;
    auto outcome = std::make_shared<Outcome>();
    ZelNetworkRequestBase* request = client.requestById(requestId);
    if (!request)
        return outcome;
    QObject::connect(request, &ZelNetworkRequestBase::finished, [outcome, request] {
        ++outcome->finishedCount;
        const ZelResponse* response = request->response();
        outcome->requestId = response->m_requestId;
        outcome->errorCode = response->m_errorCode;
        outcome->code = response->m_code;
        outcome->message = response->message();
    });
    return outcome;
}

// Starts a GET and waits (up to 20 s) for its finished().
inline std::shared_ptr<Outcome> getAndWait(ZelNameSpace::Internal::ZelNetworkAccessManager& client,
                                           int id, const QString& url)
{
    client.get(id, url);
    auto outcome = watchRequest(client, id);
    if (!QTest::qWaitFor([&] { return outcome->finishedCount == 1; }, 20000))
        qWarning("request %d did not finish", id);
    return outcome;
}

#endif // ZEL_RESPONSEWATCH_H
