#include "responsewatch.h"
#include "testserver.h"

#include <zelnetworkaccessmanager.h>
#include <zelresponse.h>
#include <zelsigninrequest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace ZelNameSpace::Internal;

namespace {

// What the sign-in request itself held while its finished() was emitted.
struct SignInOutcome
{
    int finishedCount = 0;
    int errorCode = -1;
    int code = -1;
    QString message;
    QByteArray cookie;
    QByteArray sessionCookieSeenByHandler;
};

std::shared_ptr<SignInOutcome> watchSignIn(ZelNetworkAccessManager& client, int requestId)
{
    auto outcome = std::make_shared<SignInOutcome>();
    auto* request = qobject_cast<ZelSignInRequest*>(client.requestById(requestId));
    if (!request)
        return outcome;
    QObject::connect(request, &ZelNetworkRequestBase::finished, [outcome, request, &client] {
        ++outcome->finishedCount;
        outcome->errorCode = request->response()->m_errorCode;
        outcome->code = request->response()->m_code;
        outcome->message = request->response()->message();
        outcome->cookie = request->m_cookie;
        outcome->sessionCookieSeenByHandler = client.m_sessionCookie;
    });
    return outcome;
}

} // namespace

class tst_ZelSignIn : public QObject
{
    Q_OBJECT

private slots:
    void cookieArgument_data();
    void cookieArgument();
    void setCookieReplies_data();
    void setCookieReplies();
    void percentEncodedUrlSentUnchanged();
    void unreachableServiceKeepsSessionCookie();
    void laterRequestsCarrySessionCookieVerbatim();
};

void tst_ZelSignIn::cookieArgument_data()
{
    QTest::addColumn<QString>("cookie");
    QTest::addColumn<QByteArray>("sentCookie");

    QTest::addRow("cookie given") << QStringLiteral("SSO=token; lang=en")
                                  << QByteArray("SSO=token; lang=en");
    QTest::addRow("no cookie") << QString() << QByteArray();
    QTest::addRow("non-ASCII cookie as 8-bit bytes")
        << QStringLiteral("SSO=caf\u00e9") << QByteArray("SSO=caf\xe9");
}

void tst_ZelSignIn::cookieArgument()
{
    QFETCH(QString, cookie);
    QFETCH(QByteArray, sentCookie);
    TestServer server(TestServer::replyWith(TestServer::reply(200, "hello")));
    ZelNetworkAccessManager client(nullptr);
    client.m_sessionCookie = "earlier";
    client.signIn(4, server.url(QStringLiteral("/signin")).toString(), cookie);
    QCOMPARE(client.m_sessionCookie, sentCookie.isEmpty() ? QByteArray("earlier") : sentCookie);

    auto outcome = watchSignIn(client, 4);
    QTRY_COMPARE(outcome->finishedCount, 1);
    const RecordedRequest sent = server.requests().value(0);
    QCOMPARE(sent.method, QByteArray("GET"));
    QCOMPARE(sent.target, QByteArray("/signin"));
    QCOMPARE(sent.hasHeader("Cookie"), !sentCookie.isEmpty());
    QCOMPARE(sent.header("Cookie"), sentCookie);
    QCOMPARE(outcome->message, QStringLiteral("\":::hello\""));
}

void tst_ZelSignIn::setCookieReplies_data()
{
    QTest::addColumn<QByteArray>("rawReply");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("cookie");
    QTest::addColumn<QByteArray>("sessionCookie");
    QTest::addColumn<QString>("message");

    QTest::addRow("one cookie with path attribute")
        << TestServer::reply(200, "welcome", "text/plain", { { "Set-Cookie", "SID=abc; Path=/" } })
        << 200 << QByteArray("SID=abc; Path=/") << QByteArray("SID=abc; Path=/")
        << QStringLiteral("\"SID=abc; Path=/:::welcome\"");
    QTest::addRow("two Set-Cookie lines") << TestServer::reply(
        200, "ok", "text/plain", { { "Set-Cookie", "A=1; Path=/" }, { "Set-Cookie", "B=2" } })
                                          << 200 << QByteArray("A=1; Path=/\nB=2")
                                          << QByteArray("A=1; Path=/\nB=2")
                                          << QStringLiteral("\"A=1; Path=/\\nB=2:::ok\"");
    QTest::addRow("lower-case header name")
        << TestServer::reply(200, "ok", "text/plain", { { "set-cookie", "SID=low" } }) << 200
        << QByteArray("SID=low") << QByteArray("SID=low") << QStringLiteral("\"SID=low:::ok\"");
    QTest::addRow("no Set-Cookie keeps the argument")
        << TestServer::reply(200, "just body") << 200 << QByteArray() << QByteArray("SSO=given")
        << QStringLiteral("\":::just body\"");
    QTest::addRow("error status still sets the cookie")
        << TestServer::reply(401, "denied", "text/plain", { { "Set-Cookie", "SID=none" } }) << 401
        << QByteArray("SID=none") << QByteArray("SID=none")
        << QStringLiteral("\"SID=none:::denied\"");
    QTest::addRow("JSON body is escaped like any other")
        << TestServer::reply(200, "{\"a\":\"b\"}", "application/json", { { "Set-Cookie", "S=1" } })
        << 200 << QByteArray("S=1") << QByteArray("S=1")
        << QStringLiteral("\"S=1:::{\\\"a\\\":\\\"b\\\"}\"");
    QTest::addRow("body ends at a zero byte")
        << TestServer::reply(200, QByteArray("before\0after", 12)) << 200 << QByteArray()
        << QByteArray("SSO=given") << QStringLiteral("\":::before\"");
}

void tst_ZelSignIn::setCookieReplies()
{
    QFETCH(QByteArray, rawReply);
    QFETCH(int, code);
    QFETCH(QByteArray, cookie);
    QFETCH(QByteArray, sessionCookie);
    QFETCH(QString, message);
    TestServer server(TestServer::replyWith(rawReply));
    ZelNetworkAccessManager client(nullptr);
    client.signIn(8, server.url(QStringLiteral("/signin")).toString(), QStringLiteral("SSO=given"));
    auto outcome = watchSignIn(client, 8);
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::No));
    QCOMPARE(outcome->code, code);
    QCOMPARE(outcome->cookie, cookie);
    QCOMPARE(outcome->message, message);
    QVERIFY2(outcome->sessionCookieSeenByHandler == sessionCookie,
        "the session cookie must be stored before finished() is emitted");
    QCOMPARE(client.m_sessionCookie, sessionCookie);
}

void tst_ZelSignIn::percentEncodedUrlSentUnchanged()
{
    TestServer server(TestServer::replyWith(TestServer::reply(200)));
    ZelNetworkAccessManager client(nullptr);
    const QString url = QStringLiteral("http://127.0.0.1:%1/sign%20in/a%2Fb?next=%2Fhome%3Fx")
                            .arg(server.serverPort());
    client.signIn(1, url, QString());
    QTRY_COMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().at(0).target, QByteArray("/sign%20in/a%2Fb?next=%2Fhome%3Fx"));
}

void tst_ZelSignIn::unreachableServiceKeepsSessionCookie()
{
    quint16 closedPort = 0;
    {
        TestServer gone;
        closedPort = gone.serverPort();
    }
    ZelNetworkAccessManager client(nullptr);
    client.signIn(2, QStringLiteral("http://127.0.0.1:%1/signin").arg(closedPort),
        QStringLiteral("SSO=given"));
    auto outcome = watchSignIn(client, 2);
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(outcome->errorCode, int(Error::Network));
    QCOMPARE(outcome->code, 0);
    QCOMPARE(outcome->message, QStringLiteral("\":::\""));
    QCOMPARE(client.m_sessionCookie, QByteArray("SSO=given"));
}

// The network layer's cookie store also keeps what the sign-in reply set and
// would send it in place of the session cookie to the sign-in server; the
// later requests go to a second server, for which the store holds nothing.
void tst_ZelSignIn::laterRequestsCarrySessionCookieVerbatim()
{
    const QByteArray setCookie = "SID=abc123; Path=/; HttpOnly";
    TestServer signInServer(TestServer::replyWith(
        TestServer::reply(200, "in", "text/plain", { { "Set-Cookie", setCookie } })));
    TestServer service(TestServer::replyWith(TestServer::reply(200, "payload")));
    QTemporaryDir builds;
    QVERIFY(builds.isValid());
    ZelNetworkAccessManager client(nullptr);
    client.signIn(1, signInServer.url(QStringLiteral("/signin")).toString(), QString());
    auto signedIn = watchSignIn(client, 1);
    QTRY_COMPARE(signedIn->finishedCount, 1);
    QCOMPARE(client.m_sessionCookie, setCookie);

    const QString serviceUrl = QStringLiteral("http://localhost:%1").arg(service.serverPort());
    client.get(2, serviceUrl + QStringLiteral("/properties"));
    client.downloadBinary(3, serviceUrl + QStringLiteral("/binary"), builds.path());
    auto fetched = watchRequest(client, 2);
    auto downloaded = watchRequest(client, 3);
    QTRY_COMPARE(fetched->finishedCount, 1);
    QTRY_COMPARE(downloaded->finishedCount, 1);
    QCOMPARE(service.requests().size(), 2);
    for (const RecordedRequest& sent : service.requests())
        QCOMPARE(sent.header("Cookie"), setCookie);
}

QTEST_GUILESS_MAIN(tst_ZelSignIn)
#include "tst_zelsignin.moc"
