#include "responsewatch.h"
#include "testserver.h"

#include <QNetworkReply>
#include <QPointer>
#include <QTcpSocket>
#include <QTest>
#include <QTestEventLoop>

#include <vector>

using namespace ZelNameSpace::Internal;

namespace {

const int kRequests = 1000;

QByteArray bodyFor(const QByteArray& target)
{
    return "body of " + target;
}

// Answers every request on a connection that stays open, so that the
// network layer's few connections carry all of them.
void answerKeepingTheConnection(const RecordedRequest& request, QTcpSocket* socket)
{
    const QByteArray body = bodyFor(request.target);
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

QString quoted(const QByteArray& text)
{
    return QLatin1Char('"') + QString::fromLatin1(text) + QLatin1Char('"');
}

// Everything the service client keeps of its requests: the requests, their
// responses and the network layer's replies.
int liveRequestObjects(const ZelNetworkAccessManager& client)
{
    return client.findChildren<ZelNetworkRequestBase*>().size()
        + client.findChildren<ZelResponse*>().size() + client.findChildren<QNetworkReply*>().size();
}

} // namespace

class tst_ZelLoad : public QObject
{
    Q_OBJECT

private slots:
    void thousandGetsInFlight();
};

void tst_ZelLoad::thousandGetsInFlight()
{
    TestServer server(&answerKeepingTheConnection);
    ZelNetworkAccessManager client(nullptr);
    const int before = liveRequestObjects(client);

    std::vector<QPointer<ZelNetworkRequestBase>> requests;
    std::vector<QPointer<QNetworkReply>> replies;
    std::vector<QPointer<ZelResponse>> responses(kRequests);
    std::vector<QString> messages(kRequests);
    std::vector<int> seenIds(kRequests, -1);
    int finished = 0;
    int stillFoundAfterFinish = 0;
    // An event loop of its own until the last one ends: QTRY_* sleeps between its looks, and
    // the server (in this thread) answers nothing meanwhile.
    QTestEventLoop allFinished;
    for (int id = 0; id < kRequests; ++id) {
        client.get(id, server.url(QStringLiteral("/item/%1").arg(id)).toString());
        ZelNetworkRequestBase* request = client.requestById(id);
        QVERIFY(request);
        requests.emplace_back(request);
        replies.emplace_back(request->reply());
        connect(request, &ZelNetworkRequestBase::finished, this, [&, id, request] {
            ZelResponse* response = request->response();
            responses[id] = response;
            seenIds[id] = response->m_requestId;
            messages[id] = response->message();
            if (client.requestById(id))
                ++stillFoundAfterFinish;
            if (++finished == kRequests)
                allFinished.exitLoop();
        });
    }

    // All of them wait at once; each is found by its id while in flight.
    for (int id = 0; id < kRequests; ++id) {
        ZelNetworkRequestBase* found = client.requestById(id);
        QVERIFY2(found == requests[id], qPrintable(QStringLiteral("request %1").arg(id)));
    }
    if (finished < kRequests)
        allFinished.enterLoopMSecs(60000);
    QCOMPARE(finished, kRequests);

    QCOMPARE(stillFoundAfterFinish, 0);
    for (int id = 0; id < kRequests; ++id) {
        QCOMPARE(seenIds[id], id);
        QCOMPARE(messages[id], quoted(bodyFor("/item/" + QByteArray::number(id))));
    }
    QCOMPARE(server.requests().size(), kRequests);
    // The replies go with the next turns of the event loop.
    QTRY_COMPARE(liveRequestObjects(client), before);
    for (int id = 0; id < kRequests; ++id) {
        QVERIFY2(!requests[id] && !responses[id] && !replies[id],
            qPrintable(QStringLiteral("request %1 left something behind").arg(id)));
    }
}

QTEST_GUILESS_MAIN(tst_ZelLoad)
#include "tst_zelload.moc"
