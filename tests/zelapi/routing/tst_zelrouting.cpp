#include "requestkinds.h"
#include "responsewatch.h"
#include "testserver.h"

#include <zelgetrequest.h>
#include <zelnetworkaccessmanager.h>

#include <QMetaMethod>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace ZelNameSpace::Internal;

namespace {

// A handler that keeps every connection open and never answers.
TestServer::Handler silent()
{
    // The socket is neither written to nor closed, so a request ends just by a cancel or with its
    // client.
    return [](const RecordedRequest&, QTcpSocket*) {};
}

// Lists the methods a class declares itself, in index order, as the signature, a space and the
// parameter names joined by commas. A method without parameters keeps the trailing space:
// "finished() ".
QStringList methodSignatures(const QMetaObject& meta)
{
    QStringList signatures;
    // methodOffset() is the index of the first method that is not inherited, so those of QObject
    // and other bases are left out.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        QStringList names;
        for (const QByteArray& name : method.parameterNames())
            names << QString::fromLatin1(name);
        signatures << QString::fromLatin1(method.methodSignature()) + QLatin1Char(' ')
                + names.join(QLatin1Char(','));
    }
    return signatures;
}

} // namespace

class tst_ZelRouting : public QObject
{
    Q_OBJECT

private slots:
    void getReplies_data();
    void getReplies();
    void unresolvableHost();
    void connectionClosedMidBody();
    void interimReplies_data();
    void interimReplies();
    void interimReplyWithOthersInFlight_data();
    void interimReplyWithOthersInFlight();
    void noCookieBeforeSessionCookie();
    void sessionCookieSentVerbatim();
    void requestByIdDuringFinished();
    void sameIdTwice();
    void cancelOnEmptyRegistry();
    void cancelInFlight();
    void cancelOneOfThree();
    void cancelUnknownId();
    void cancelRequestFromItsOwnHandler();
    void requestStartedDuringCancelIsDropped();
    void nestedCancelFromFinishedHandler();
    void destroyWithRequestsInFlight();
    void destroyInFinishedHandler_data();
    void destroyInFinishedHandler();
    void destroyInProgressHandler_data();
    void destroyInProgressHandler();
    void repliesAreReleased();
    void metaObjectMethodOrder();
};

void tst_ZelRouting::getReplies_data()
{
    QTest::addColumn<QByteArray>("rawReply");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    // JSON arrives unquoted, the HTML below as an escaped literal, and an empty body as two
    // quotes. Statuses 404 and 500 are answers too and leave the error code at No.
    QTest::addRow("200 json") << TestServer::reply(200, "{\"a\":1}", "application/json") << 200
                              << QStringLiteral("{\"a\":1}");
    QTest::addRow("404 html") << TestServer::reply(404, "<h1>Not \"here\"</h1>", "text/html") << 404
                              << QStringLiteral("\"<h1>Not \\\"here\\\"</h1>\"");
    QTest::addRow("500 empty") << TestServer::reply(500) << 500 << QStringLiteral("\"\"");
    // The network layer asks for compressed bodies itself (Qt 6 for more
    // codings than Qt 5) and hands the host the body the service meant.
    const QByteArray gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\xcf\x56\xb2\x52"
                             "\x30\xac\x05\x00\x6a\xc7\x52\xc4\x09\x00\x00\x00",
        29);
    // The length is passed with the bytes because they contain zeros. The expected message is the
    // uncompressed JSON, unquoted like the first row.
    QTest::addRow("200 json, gzip-encoded")
        << TestServer::reply(200, gzipped, "application/json", { { "Content-Encoding", "gzip" } })
        << 200 << QStringLiteral("{\"ok\": 1}");
}

void tst_ZelRouting::getReplies()
{
    QFETCH(QByteArray, rawReply);
    QFETCH(int, code);
    QFETCH(QString, message);
    TestServer server(TestServer::replyWith(rawReply));
    ZelNetworkAccessManager client(nullptr);
    client.get(42, server.url(QStringLiteral("/properties")).toString());
    // The request is registered before get() returns, but has no response until it finishes.
    QVERIFY(client.requestById(42));
    QVERIFY(!client.requestById(42)->response());
    auto outcome = watchRequest(client, 42);
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->requestId, 42);
    QCOMPARE(outcome->errorCode, int(Error::No));
    QCOMPARE(outcome->code, code);
    QCOMPARE(outcome->message, message);
    // value(0) gives an empty record if nothing arrived, so a missing request fails the comparison
    // instead of reading past the list.
    QCOMPARE(server.requests().value(0).method, QByteArray("GET"));
    QCOMPARE(server.requests().value(0).target, QByteArray("/properties"));
    // The id is free again once the request has finished.
    QVERIFY(!client.requestById(42));
}

void tst_ZelRouting::unresolvableHost()
{
    ZelNetworkAccessManager client(nullptr);
    // The top-level domain invalid is reserved and never resolves.
    client.get(1, QStringLiteral("http://no-such-host.invalid/x"));
    auto outcome = watchRequest(client, 1);
    // Name lookup can be slow to give up, hence a longer limit than the default of QTRY_COMPARE.
    QTRY_COMPARE_WITH_TIMEOUT(outcome->finishedCount, 1, 20000);
    QCOMPARE(outcome->errorCode, int(Error::Network));
    QCOMPARE(outcome->code, 0);
    QCOMPARE(outcome->message, QStringLiteral("\"\""));
}

void tst_ZelRouting::connectionClosedMidBody()
{
    // Promises 100 bytes and sends 9 before closing, so the client can tell that the body is
    // incomplete.
    TestServer server(TestServer::replyWith(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nonly part"));
    ZelNetworkAccessManager client(nullptr);
    client.get(3, server.url().toString());
    auto outcome = watchRequest(client, 3);
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::Network));
    // The status line had arrived before the failure, so the code is 200 although the request
    // failed. A caller has to look at the error code first.
    QCOMPARE(outcome->code, 200);
}

void tst_ZelRouting::interimReplies_data()
{
    QTest::addColumn<QList<QByteArray>>("parts");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    const QByteArray hints = TestServer::interim(103, { { "Link", "</s.css>; rel=preload" } });
    const QByteArray final = TestServer::reply(200, "{\"project\":7}", "application/json");
    // Takes the error as an enum value and stores it as an int, the type of the column and of the
    // outcome's field.
    const auto row = [](const char* tag, const QList<QByteArray>& parts, Error::Code errorCode,
                         int code, const QString& message) {
        QTest::addRow("%s", tag) << parts << int(errorCode) << code << message;
    };
    // The network layer delivers an interim reply as the answer and loses
    // the final one: never a success.
    row("103 then 200, one read", { hints + final }, Error::Network, 103, QStringLiteral("\"\""));
    row("103 then 200, apart", { hints, final }, Error::Network, 103, QStringLiteral("\"\""));
    row("102 then 200", { TestServer::interim(102), final }, Error::Network, 102,
        QStringLiteral("\"\""));
    row("two 103 then 200", { hints, hints, final }, Error::Network, 103, QStringLiteral("\"\""));
    // "100 Continue" is the one the network layer skips itself.
    row("100 then 200", { TestServer::interim(100), final }, Error::No, 200,
        QStringLiteral("{\"project\":7}"));
}

// The final reply that follows an interim one must not reach the next
// request on that connection as its answer.
void tst_ZelRouting::interimReplies()
{
    QFETCH(QList<QByteArray>, parts);
    QFETCH(int, errorCode);
    QFETCH(int, code);
    QFETCH(QString, message);
    // Declared before the server, whose handler refers to it, and so destroyed after it.
    const TestServer::Handler interimFirst = TestServer::inParts(parts);
    TestServer server([&](const RecordedRequest& request, QTcpSocket* socket) {
        // The first request gets the parts under test, any other a plain answer with a different
        // body, so that a mix-up of the two shows in the message.
        if (request.target == "/first")
            interimFirst(request, socket);
        else
            sendAndClose(socket, TestServer::reply(200, "second answer"));
    });
    ZelNetworkAccessManager client(nullptr);
    const auto first = getAndWait(client, 1, server.url(QStringLiteral("/first")).toString());
    QCOMPARE(first->finishedCount, 1);
    QCOMPARE(first->errorCode, errorCode);
    QCOMPARE(first->code, code);
    QCOMPARE(first->message, message);

    // Follows the first at once on the same client, when a leftover final reply could still be
    // waiting on a reused connection.
    const auto second = getAndWait(client, 2, server.url(QStringLiteral("/second")).toString());
    QCOMPARE(second->errorCode, int(Error::No));
    QCOMPARE(second->code, 200);
    QCOMPARE(second->message, QStringLiteral("\"second answer\""));
    // Both requests reached the server: the second answer was fetched and not taken from what the
    // first left over.
    QCOMPARE(server.requests().size(), 2);
}

void tst_ZelRouting::interimReplyWithOthersInFlight_data()
{
    QTest::addColumn<int>("others");
    QTest::addColumn<int>("interimStatus");
    QTest::addRow("102, one other in flight") << 1 << 102;
    QTest::addRow("103, two others in flight") << 2 << 103;
    QTest::addRow("102, five others in flight") << 5 << 102;
    QTest::addRow("103, five others in flight") << 5 << 103;
}

// A server that keeps its connections open answers a request with an
// interim reply and, once the client has taken that for the answer, sends
// the final reply on the same connection, while other requests are still
// waiting for theirs. No request may get another's reply.
void tst_ZelRouting::interimReplyWithOthersInFlight()
{
    QFETCH(int, others);
    QFETCH(int, interimStatus);
    const auto keptOpen = [](const QByteArray& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    QList<QPair<QTcpSocket*, QByteArray>> waiting;
    QPointer<QTcpSocket> interimConnection;
    TestServer server([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target.startsWith("/slow")) {
            waiting.append({ socket, request.target });
        } else if (request.target == "/interim") {
            interimConnection = socket;
            socket->write(TestServer::interim(interimStatus));
        } else {
            socket->write(keptOpen(request.target));
        }
    });
    ZelNetworkAccessManager client(nullptr);
    QList<std::shared_ptr<Outcome>> slow;
    for (int i = 0; i < others; ++i) {
        client.get(100 + i, server.url(QStringLiteral("/slow%1").arg(i)).toString());
        slow.append(watchRequest(client, 100 + i));
    }
    QTRY_COMPARE(waiting.size(), others);

    client.get(1, server.url(QStringLiteral("/interim")).toString());
    const auto interim = watchRequest(client, 1);
    QTRY_COMPARE(interim->finishedCount, 1);
    QCOMPARE(interim->code, interimStatus);
    QCOMPARE(interim->errorCode, int(Error::Network));
    // The client may have closed that connection already.
    if (interimConnection) {
        interimConnection->write(keptOpen("/interim"));
        interimConnection->flush();
    }

    for (int id = 2; id <= 4; ++id) {
        const QString path = QStringLiteral("/next%1").arg(id);
        const auto next = getAndWait(client, id, server.url(path).toString());
        QCOMPARE(next->errorCode, int(Error::No));
        QCOMPARE(next->message, QStringLiteral("\"%1\"").arg(path));
    }
    for (const auto& entry : qAsConst(waiting))
        entry.first->write(keptOpen(entry.second));
    for (int i = 0; i < others; ++i) {
        QTRY_COMPARE(slow.at(i)->finishedCount, 1);
        QCOMPARE(slow.at(i)->message, QStringLiteral("\"/slow%1\"").arg(i));
    }
}

void tst_ZelRouting::noCookieBeforeSessionCookie()
{
    TestServer server(TestServer::replyWith(TestServer::reply(200)));
    ZelNetworkAccessManager client(nullptr);
    // A null cookie means that the header is left out, not sent empty.
    QVERIFY(client.m_sessionCookie.isNull());
    client.get(1, server.url().toString());
    QTRY_COMPARE(server.requests().size(), 1);
    QVERIFY(!server.requests().at(0).hasHeader("Cookie"));
}

void tst_ZelRouting::sessionCookieSentVerbatim()
{
    TestServer server(TestServer::replyWith(TestServer::reply(200)));
    ZelNetworkAccessManager client(nullptr);
    client.m_sessionCookie = "SID=abc; Path=/; HttpOnly";
    client.get(1, server.url().toString());
    QTRY_COMPARE(server.requests().size(), 1);
    // The stored value goes out whole, attributes such as Path included; it is not parsed into
    // name and value.
    QCOMPARE(server.requests().at(0).header("Cookie"), QByteArray("SID=abc; Path=/; HttpOnly"));
}

void tst_ZelRouting::requestByIdDuringFinished()
{
    TestServer server(TestServer::replyWith(TestServer::reply(200, "x")));
    ZelNetworkAccessManager client(nullptr);
    client.get(5, server.url(QStringLiteral("/first")).toString());
    ZelNetworkRequestBase* first = client.requestById(5);
    // Starts as true, so the test also fails if the handler does not run.
    bool foundItselfDuringFinished = true;
    connect(first, &ZelNetworkRequestBase::finished, this,
        [&] { foundItselfDuringFinished = client.requestById(5) != nullptr; });
    QSignalSpy done(first, &ZelNetworkRequestBase::finished);
    QVERIFY(done.wait(10000));
    // The request leaves the registry before it emits finished(). A handler therefore has to take
    // the request from the signal's sender or keep its own pointer, not look it up by id.
    QVERIFY(!foundItselfDuringFinished);
}

void tst_ZelRouting::sameIdTwice()
{
    TestServer server;
    // The two connections may reach the server in either order.
    QMap<QByteArray, QTcpSocket*> waiting;
    server.setHandler([&](const RecordedRequest& request, QTcpSocket* socket) {
        waiting[request.target] = socket;
    });
    ZelNetworkAccessManager client(nullptr);
    client.get(9, server.url(QStringLiteral("/a")).toString());
    ZelNetworkRequestBase* first = client.requestById(9);
    auto firstOutcome = watchRequest(client, 9);
    client.get(9, server.url(QStringLiteral("/b")).toString());
    QCOMPARE(client.requestById(9), first);
    QTRY_COMPARE(waiting.size(), 2);
    sendAndClose(waiting.value("/a"), TestServer::reply(200, "one"));
    QTRY_COMPARE(firstOutcome->finishedCount, 1);
    ZelNetworkRequestBase* second = client.requestById(9);
    QVERIFY(second && second != first);
    auto secondOutcome = watchRequest(client, 9);
    sendAndClose(waiting.value("/b"), TestServer::reply(200, "two"));
    QTRY_COMPARE(secondOutcome->finishedCount, 1);
    QCOMPARE(secondOutcome->requestId, 9);
    QCOMPARE(QSet<QString>({ firstOutcome->message, secondOutcome->message }),
        QSet<QString>({ QStringLiteral("\"one\""), QStringLiteral("\"two\"") }));
}

void tst_ZelRouting::cancelOnEmptyRegistry()
{
    ZelNetworkAccessManager client(nullptr);
    client.cancelAllRequests();
    // Cancelling with nothing in flight has no effect.
    QVERIFY(!client.requestById(0));
}

void tst_ZelRouting::cancelInFlight()
{
    TestServer server(silent());
    ZelNetworkAccessManager client(nullptr);
    QList<std::shared_ptr<Outcome>> outcomes;
    for (int id = 1; id <= 3; ++id) {
        client.get(id, server.url().toString());
        outcomes << watchRequest(client, id);
    }
    // Waits until the requests have reached the server, so the cancel meets open connections and
    // not ones still being set up.
    QTRY_COMPARE(server.requests().size(), 3);
    // Ends the requests before it returns: the counts are checked right below, without running the
    // event loop in between.
    client.cancelAllRequests();
    for (int id = 1; id <= 3; ++id) {
        QCOMPARE(outcomes.at(id - 1)->finishedCount, 1);
        QCOMPARE(outcomes.at(id - 1)->requestId, id);
        QCOMPARE(outcomes.at(id - 1)->errorCode, int(Error::Network));
        QVERIFY(!client.requestById(id));
    }
    // Gives late signals of the aborted replies time to arrive. A second finished() for the same
    // request would raise the count to 2.
    QTest::qWait(50);
    for (const auto& outcome : outcomes)
        QCOMPARE(outcome->finishedCount, 1);
}

// The other two go on and end with the server's answer.
void tst_ZelRouting::cancelOneOfThree()
{
    // Guarded pointers, because the socket of the cancelled request may be gone by the time the
    // others are answered.
    QList<QPointer<QTcpSocket>> held;
    TestServer server([&](const RecordedRequest&, QTcpSocket* socket) { held << socket; });
    ZelNetworkAccessManager client(nullptr);
    QList<std::shared_ptr<Outcome>> outcomes;
    for (int id = 1; id <= 3; ++id) {
        client.get(id, server.url().toString());
        outcomes << watchRequest(client, id);
    }
    QTRY_COMPARE(held.size(), 3);

    client.cancelRequest(2);
    // Ended synchronously like a cancel of all, with the error Network and no status, while
    // requests 1 and 3 stay registered and unfinished.
    QCOMPARE(outcomes.at(1)->finishedCount, 1);
    QCOMPARE(outcomes.at(1)->requestId, 2);
    QCOMPARE(outcomes.at(1)->errorCode, int(Error::Network));
    QCOMPARE(outcomes.at(1)->code, 0);
    QVERIFY(!client.requestById(2));
    QVERIFY(client.requestById(1));
    QVERIFY(client.requestById(3));
    QCOMPARE(outcomes.at(0)->finishedCount, 0);
    QCOMPARE(outcomes.at(2)->finishedCount, 0);

    // The order in which the connections arrived is not tied to the ids, so every socket still
    // connected gets the answer. An answer to the cancelled request must have no effect.
    // qAsConst() keeps the loop from detaching the list.
    for (const QPointer<QTcpSocket>& socket : qAsConst(held)) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            sendAndClose(socket, TestServer::reply(200, "went on"));
    }
    QTRY_COMPARE(outcomes.at(0)->finishedCount, 1);
    QTRY_COMPARE(outcomes.at(2)->finishedCount, 1);
    // Indexes 0 and 2 are the requests with ids 1 and 3.
    for (int index : { 0, 2 }) {
        QCOMPARE(outcomes.at(index)->errorCode, int(Error::No));
        QCOMPARE(outcomes.at(index)->code, 200);
        QCOMPARE(outcomes.at(index)->message, QStringLiteral("\"went on\""));
    }
    // Checked once more after the event loop has run, since a late answer could have finished
    // request 2 a second time.
    QCOMPARE(outcomes.at(1)->finishedCount, 1);
}

void tst_ZelRouting::cancelUnknownId()
{
    TestServer server(silent());
    ZelNetworkAccessManager client(nullptr);
    // An unknown id is ignored, here with nothing in flight and below with another request
    // running, which must stay untouched.
    client.cancelRequest(7);
    client.get(1, server.url().toString());
    auto outcome = watchRequest(client, 1);
    QTRY_COMPARE(server.requests().size(), 1);
    client.cancelRequest(7);
    QVERIFY(client.requestById(1));
    QCOMPARE(outcome->finishedCount, 0);
    client.cancelAllRequests();
    QCOMPARE(outcome->finishedCount, 1);
}

// Inside its own handler a request is no longer in flight: a cancel of its
// id there ends the next request with that id, once.
void tst_ZelRouting::cancelRequestFromItsOwnHandler()
{
    TestServer server(silent());
    ZelNetworkAccessManager client(nullptr);
    client.get(5, server.url().toString());
    // The same id on purpose: the second request is the one that the handler's cancel is meant to
    // find.
    client.get(5, server.url().toString());
    QTRY_COMPARE(server.requests().size(), 2);
    int firstFinished = 0;
    int secondFinished = 0;
    ZelNetworkRequestBase* first = client.requestById(5);
    connect(first, &ZelNetworkRequestBase::finished, this, [&] {
        ++firstFinished;
        ZelNetworkRequestBase* second = client.requestById(5);
        // A failed check leaves just the lambda. The inner cancel is then skipped, and
        // secondFinished stays 0 for the test to notice.
        QVERIFY(second && second != first);
        connect(second, &ZelNetworkRequestBase::finished, this, [&] { ++secondFinished; });
        client.cancelRequest(5);
    });
    // Ends the first request, whose handler finds the second under id 5 and cancels it. Both calls
    // have returned here, so each counter must stand at 1 and the id must be free.
    client.cancelRequest(5);
    QCOMPARE(firstFinished, 1);
    QCOMPARE(secondFinished, 1);
    QVERIFY(!client.requestById(5));
}

// Handlers run inside the abort pass: a request they start there is
// dropped by the delete pass, without a response.
void tst_ZelRouting::requestStartedDuringCancelIsDropped()
{
    TestServer server(silent());
    ZelNetworkAccessManager client(nullptr);
    for (int id = 1; id <= 3; ++id)
        client.get(id, server.url().toString());
    QTRY_COMPARE(server.requests().size(), 3);
    // Declared outside the handler, so the outcome of request 4 can be examined after the cancel.
    // It stays null if the handler does not run.
    std::shared_ptr<Outcome> started;
    connect(client.requestById(1), &ZelNetworkRequestBase::finished, this, [&] {
        client.get(4, server.url().toString());
        started = watchRequest(client, 4);
    });
    auto second = watchRequest(client, 2);
    auto third = watchRequest(client, 3);
    // By its return, requests 1 to 3 have finished with a response. Request 4, started in between,
    // is gone without finished(), so code waiting for its answer would wait forever.
    client.cancelAllRequests();
    QCOMPARE(second->finishedCount, 1);
    QCOMPARE(third->finishedCount, 1);
    QVERIFY(started);
    QCOMPARE(started->finishedCount, 0);
    QVERIFY(!client.requestById(4));
}

// A cancel from inside a finished() handler deletes requests that the outer
// abort pass still has in its snapshot; it must skip them, not crash.
void tst_ZelRouting::nestedCancelFromFinishedHandler()
{
    TestServer server(silent());
    ZelNetworkAccessManager client(nullptr);
    for (int id = 1; id <= 3; ++id)
        client.get(id, server.url().toString());
    QTRY_COMPARE(server.requests().size(), 3);
    auto first = watchRequest(client, 1);
    auto second = watchRequest(client, 2);
    auto third = watchRequest(client, 3);
    // Connected after the watchers, and Qt calls slots in the order of connection: the outcome of
    // request 1 is recorded before the nested cancel runs.
    connect(client.requestById(1), &ZelNetworkRequestBase::finished, this,
        [&] { client.cancelAllRequests(); });
    client.cancelAllRequests();
    // When request 1 ends, the nested call ends those still in flight. The outer pass must not end
    // them a second time, so each count is exactly 1.
    QCOMPARE(first->finishedCount, 1);
    QCOMPARE(second->finishedCount, 1);
    QCOMPARE(third->finishedCount, 1);
    QCOMPARE(third->errorCode, int(Error::Network));
}

void tst_ZelRouting::destroyWithRequestsInFlight()
{
    TestServer server(silent());
    // On the heap, so that the test can delete it while requests are running.
    auto* client = new ZelNetworkAccessManager(nullptr);
    client->get(1, server.url().toString());
    client->get(2, server.url().toString());
    auto first = watchRequest(*client, 1);
    auto second = watchRequest(*client, 2);
    // The guarded pointer turns null when the request is destroyed, which shows that deleting the
    // client deletes its requests.
    QPointer<ZelNetworkRequestBase> request = client->requestById(1);
    QTRY_COMPARE(server.requests().size(), 2);
    delete client;
    QVERIFY(request.isNull());
    // Destruction counts as no end of a request: also after pending events have run, no finished()
    // may have been seen.
    QTest::qWait(50);
    QCOMPARE(first->finishedCount, 0);
    QCOMPARE(second->finishedCount, 0);
}

namespace {

// How request 1 comes to its end: by an answer from the server, by a cancel of its id, or by a
// cancel of all. It decides which path the request asks for and which call follows.
enum class Ending
{
    Answered,
    CancelRequest,
    CancelAllRequests
};

} // namespace

void tst_ZelRouting::destroyInFinishedHandler_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("ending");
    QTest::addColumn<bool>("othersInFlight");

    // The last argument adds requests 2 and 3, which the server holds open, so that the client is
    // deleted while its registry is not empty.
    const auto row = [](const char* tag, RequestKind kind, Ending ending, bool others) {
        QTest::addRow("%s", tag) << int(kind) << int(ending) << others;
    };
    // The one row with an empty registry at the moment of deletion; the others keep two requests
    // in flight.
    row("get answered, alone", RequestKind::Get, Ending::Answered, false);
    row("get answered, others in flight", RequestKind::Get, Ending::Answered, true);
    row("signIn answered", RequestKind::SignIn, Ending::Answered, true);
    row("ssoAuthTalvor answered", RequestKind::PortalAuth, Ending::Answered, true);
    row("upload answered", RequestKind::Upload, Ending::Answered, true);
    row("download answered", RequestKind::Download, Ending::Answered, true);
    row("get cancelled alone", RequestKind::Get, Ending::CancelRequest, true);
    row("upload cancelled alone", RequestKind::Upload, Ending::CancelRequest, true);
    row("get in a cancel of all", RequestKind::Get, Ending::CancelAllRequests, true);
    row("download in a cancel of all", RequestKind::Download, Ending::CancelAllRequests, true);
}

// A plug-in that is unloaded on its last answer deletes the service client
// inside that answer's handler. Nothing may touch the client, the request
// or the reply afterwards (the sanitizer build sees every such touch), and
// requests still in flight end without a response.
void tst_ZelRouting::destroyInFinishedHandler()
{
    QFETCH(int, kind);
    QFETCH(int, ending);
    QFETCH(bool, othersInFlight);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // The answer waits until every request has reached the server: each
    // goes on a connection of its own and may arrive in any order.
    const int expectedRequests = othersInFlight ? 3 : 1;
    QPointer<QTcpSocket> answerConnection;
    TestServer server;
    server.setHandler([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target == "/answer")
            answerConnection = socket;
        if (answerConnection && server.requests().size() == expectedRequests)
            sendAndClose(answerConnection, TestServer::reply(200, "last answer"));
    });
    auto* client = new ZelNetworkAccessManager(nullptr);
    QPointer<ZelNetworkAccessManager> clientGuard(client);
    const bool answered = Ending(ending) == Ending::Answered;
    const QString path = answered ? QStringLiteral("/answer") : QStringLiteral("/hold");
    QVERIFY(startRequest(*client, RequestKind(kind), 1, server.url(path).toString(), work.path()));
    int finishedCount = 0;
    connect(client->requestById(1), &ZelNetworkRequestBase::finished, this, [&] {
        ++finishedCount;
        delete client;
    });
    QList<std::shared_ptr<Outcome>> others;
    if (othersInFlight) {
        for (int id = 2; id <= 3; ++id) {
            client->get(id, server.url(QStringLiteral("/hold")).toString());
            others << watchRequest(*client, id);
        }
    }
    QTRY_COMPARE(server.requests().size(), expectedRequests);

    if (Ending(ending) == Ending::CancelRequest)
        client->cancelRequest(1);
    else if (Ending(ending) == Ending::CancelAllRequests)
        client->cancelAllRequests();
    QTRY_VERIFY(clientGuard.isNull());
    QCOMPARE(finishedCount, 1);
    // Whatever the deletion left for later runs now, before the fixtures go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    for (const auto& other : qAsConst(others))
        QCOMPARE(other->finishedCount, 0);
}

void tst_ZelRouting::destroyInProgressHandler_data()
{
    QTest::addColumn<int>("kind");
    for (const RequestKind kind : { RequestKind::Get, RequestKind::Download, RequestKind::Upload })
        QTest::addRow("%s", requestKindName(kind)) << int(kind);
}

// A host may delete the client from a handler of a reply's progress: the
// abort of the replies that follows must not call that handler again.
void tst_ZelRouting::destroyInProgressHandler()
{
    QFETCH(int, kind);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // The body comes in parts and never whole: the reply stays in flight
    // and reports progress (Qt reports at most every 100 ms).
    TestServer server([](const RecordedRequest&, QTcpSocket* socket) {
        socket->write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000000\r\n\r\n");
        auto* timer = new QTimer(socket);
        connect(
            timer, &QTimer::timeout, socket, [socket] { socket->write(QByteArray(1000, 'x')); });
        timer->start(20);
    });
    auto* client = new ZelNetworkAccessManager(nullptr);
    const QPointer<ZelNetworkAccessManager> clientGuard(client);
    QVERIFY(startRequest(*client, RequestKind(kind), 1, server.url().toString(), work.path()));
    QNetworkReply* reply = client->requestById(1)->reply();
    int calls = 0;
    const auto deleteClient = [&calls, client] {
        if (++calls == 1)
            delete client;
    };
    if (RequestKind(kind) == RequestKind::Upload)
        connect(reply, &QNetworkReply::uploadProgress, this, deleteClient);
    else
        connect(reply, &QNetworkReply::downloadProgress, this, deleteClient);
    QTRY_VERIFY(clientGuard.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QCOMPARE(calls, 1);
}

void tst_ZelRouting::repliesAreReleased()
{
    TestServer server(TestServer::replyWith(TestServer::reply(200, "x")));
    ZelNetworkAccessManager client(nullptr);
    client.get(1, server.url().toString());
    // Guarded, so the test sees the moment the client lets go of the reply.
    QPointer<QNetworkReply> reply = client.requestById(1)->reply();
    QVERIFY(reply);
    // The client deletes the reply itself after the answer; a pointer kept by the caller is not
    // valid for long.
    QTRY_VERIFY(reply.isNull());

    TestServer quiet(silent());
    client.get(2, quiet.url().toString());
    QPointer<QNetworkReply> cancelled = client.requestById(2)->reply();
    // Makes sure that the cancel meets a request already sent. An aborted reply has to be released
    // just like an answered one.
    QTRY_COMPARE(quiet.requests().size(), 1);
    client.cancelAllRequests();
    QTRY_VERIFY(cancelled.isNull());
}

void tst_ZelRouting::metaObjectMethodOrder()
{
    QCOMPARE(QString::fromLatin1(ZelNetworkAccessManager::staticMetaObject.className()),
        QStringLiteral("ZelNameSpace::Internal::ZelNetworkAccessManager"));
    // Fixes the signatures, parameter names and order of the client's methods. Connections by
    // signature string depend on the first, and method indexes on the order, so adding or moving a
    // signal or slot needs a change here.
    const QStringList client = {
        QStringLiteral("jsResponse(ZelResponse*) response"),
        QStringLiteral("requestFinished(QNetworkReply*) reply"),
        QStringLiteral("sslErrors(QNetworkReply*,QList<QSslError>) reply,errors"),
        QStringLiteral(
            "slotAuthenticationRequired(QNetworkReply*,QAuthenticator*) reply,authenticator"),
    };
    QCOMPARE(methodSignatures(ZelNetworkAccessManager::staticMetaObject), client);
    // The trailing space is what methodSignatures() leaves when there are no parameter names.
    QCOMPARE(methodSignatures(ZelNetworkRequestBase::staticMetaObject),
        QStringList { QStringLiteral("finished() ") });
    // The get request declares no methods of its own, so it is used through the finished() signal
    // of its base.
    QCOMPARE(methodSignatures(ZelGetRequest::staticMetaObject), QStringList());
    QCOMPARE(QString::fromLatin1(ZelGetRequest::staticMetaObject.className()),
        QStringLiteral("ZelNameSpace::Internal::ZelGetRequest"));
    // The response adds no signals, slots or invokable methods to those of QObject.
    QCOMPARE(ZelResponse::staticMetaObject.methodCount(), QObject::staticMetaObject.methodCount());
}

QTEST_GUILESS_MAIN(tst_ZelRouting)
#include "tst_zelrouting.moc"
