/*
 * Plays canned HTTP replies to the client's two portal calls, ssoFormTalvor and ssoAuthTalvor, and
 * checks the text the host's finished handler gets from each. The data tables pair a raw reply
 * with the expected message in plain form; runAgainst serves the reply and collects the outcome,
 * and literal() turns the plain form into what the host really receives. The remaining tests look
 * at the other side: the requests the server recorded, the cookie store the client owns and the
 * trace it writes. Requests are asynchronous, so each test waits for a finish or for an arrival at
 * the server before it compares.
 */
#include "messagecapture.h"
#include "responsewatch.h"
#include "testserver.h"

#include <zelnetworkaccessmanager.h>
#include <zelresponse.h>
#include <zelssotalvor.h>

#include <QNetworkCookieJar>
#include <QPointer>
#include <QTcpServer>
#include <QTest>

using namespace ZelNameSpace::Internal;

namespace {

// The script literal the host receives for a message text.
QString literal(const QString& text)
{
    // Passes the text through the same ZelResponse setter and getter that real replies are
    // compared against, so the tables can state plain text without repeating the quoting rules.
    ZelResponse response(nullptr);
    response.setMessage(text);
    return response.message();
}

// formField goes in unescaped, so each row decides the exact quotes, blanks and attribute order
// that the search for the id meets.
QByteArray loginPage(const QByteArray& formField)
{
    return "<html><body><form method=\"post\">\n<input type=\"hidden\" " + formField
        + " />\n</form></body></html>";
}

// Port 0 lets the system pick a free port. The listener closes when the function returns, so a
// later connection to that port is refused at once instead of timing out.
QString closedLoopbackUrl()
{
    QTcpServer listener;
    listener.listen(QHostAddress::LocalHost, 0);
    return QStringLiteral("http://127.0.0.1:%1/login").arg(listener.serverPort());
}

// Runs one portal request against a server that answers with rawReply, and
// returns what the host's finished() handler saw.
template <typename Start> Outcome runAgainst(const QByteArray& rawReply, Start start)
{
    TestServer server(TestServer::replyWith(rawReply));
    ZelNetworkAccessManager client(nullptr);
    start(client, server.url(QStringLiteral("/login")).toString());
    // The id is fixed here, so every start callable has to issue its request as number 7. Watching
    // only after the start relies on the finish being delivered later, from the event loop that
    // qWaitFor runs.
    auto outcome = watchRequest(client, 7);
    // A timeout only warns. The outcome then still has a finishedCount other than 1, and the
    // caller's first comparison fails the test.
    if (!QTest::qWaitFor([&] { return outcome->finishedCount == 1; }, 10000))
        qWarning("the portal request did not finish");
    // Returned by value, because the client and the server are destroyed on return.
    return *outcome;
}

} // namespace

class tst_ZelSsoTalvor : public QObject
{
    Q_OBJECT

private slots:
    void formMessages_data();
    void formMessages();
    void authMessages_data();
    void authMessages();
    void networkFailure();
    void formDropsCookieStore();
    void formSendsNoCookie();
    void authSendsHostCookieText();
    void urlTakenAsEncoded();
    void traceHidesCookiesAndQuery();
};

// Two message shapes are expected. With an id found it is the id, ":::" and the Set-Cookie text;
// otherwise it is "Location: ", the header's value, a line break and the page. Set-Cookie text is
// passed on whole, attributes included, and several lines are joined by a line break.
void tst_ZelSsoTalvor::formMessages_data()
{
    QTest::addColumn<QByteArray>("rawReply");
    QTest::addColumn<QString>("message");

    const HeaderList cookie = { { "Set-Cookie", "JSESSIONID=a1b2; Path=/cas; Secure" } };
    const QByteArray idPage = loginPage("name=\"lt\" value=\"LT-123-abc\"");
    QTest::addRow("special id found") << TestServer::reply(200, idPage, "text/html",
        cookie) << QStringLiteral("LT-123-abc:::JSESSIONID=a1b2; Path=/cas; Secure");
    QTest::addRow("first occurrence wins") << TestServer::reply(200,
        loginPage("name=\"lt\" value=\"first\"") + loginPage("name=\"lt\" value=\"second\""),
        "text/html", cookie) << QStringLiteral("first:::JSESSIONID=a1b2; Path=/cas; Secure");
    QTest::addRow("two Set-Cookie lines") << TestServer::reply(
        200, idPage, "text/html", { { "Set-Cookie", "a=1; Path=/" }, { "Set-Cookie", "b=2" } })
                                          << QStringLiteral("LT-123-abc:::a=1; Path=/\nb=2");
    QTest::addRow("no Set-Cookie")
        << TestServer::reply(200, idPage, "text/html") << QStringLiteral("LT-123-abc:::");
    // Without a closing quote the id runs to the end of the page, line break included. No cookie
    // came, so nothing follows the separator.
    QTest::addRow("no closing quote")
        << TestServer::reply(200, "<input name=\"lt\" value=\"LT-open\nrest of page", "text/html")
        << QStringLiteral("LT-open\nrest of page:::");
    // The id is not escaped, so "a:::b" with no cookie gives "a:::b:::", which holds the separator
    // twice.
    QTest::addRow("special id holding a separator")
        << TestServer::reply(200, loginPage("name=\"lt\" value=\"a:::b\""), "text/html")
        << QStringLiteral("a:::b:::");

    // The field is matched as exact text: lower-case name, double quotes, a single blank, and name
    // before value. An id of length zero counts as not found too.
    const QList<QPair<const char*, QByteArray>> notFound = {
        { "name=\"LT\"", loginPage("name=\"LT\" value=\"X\"") },
        { "single quotes", loginPage("name='lt' value='X'") },
        { "two blanks", loginPage("name=\"lt\"  value=\"X\"") },
        { "value before name", loginPage("value=\"X\" name=\"lt\"") },
        { "empty value", loginPage("name=\"lt\" value=\"\"") },
        { "no lt field", loginPage("name=\"service\" value=\"X\"") },
    };
    // These replies do carry a cookie, yet the expected text has none: the fallback shape reports
    // only the location, empty here, and the page.
    for (const auto& row : notFound) {
        QTest::addRow("not found: %s", row.first) << TestServer::reply(200, row.second, "text/html",
            cookie) << QStringLiteral("Location: \n") + QString::fromLatin1(row.second);
    }
    // The redirect is reported and not followed. The host under ".invalid" cannot resolve, so
    // following it would end in a network error instead of this message.
    QTest::addRow("302 with Location")
        << TestServer::reply(302, "moved", "text/plain",
               { { "Location", "https://sso.invalid/next?ticket=ST-1" } })
        << QStringLiteral("Location: https://sso.invalid/next?ticket=ST-1\nmoved");
    QTest::addRow("location header in lower case") << TestServer::reply(302, "", "text/plain",
        { { "location", "/elsewhere" } }) << QStringLiteral("Location: /elsewhere\n");
    // The explicit length 7 keeps the zero byte after the six letters of "before". The page is cut
    // there, so the valid field behind it is never found.
    QTest::addRow("page ends at a zero byte") << TestServer::reply(
        200, QByteArray("before\0", 7) + loginPage("name=\"lt\" value=\"X\""), "text/html")
                                              << QStringLiteral("Location: \nbefore");
}

void tst_ZelSsoTalvor::formMessages()
{
    QFETCH(QByteArray, rawReply);
    QFETCH(QString, message);
    const Outcome outcome = runAgainst(rawReply,
        [](ZelNetworkAccessManager& client, const QString& url) { client.ssoFormTalvor(7, url); });
    QCOMPARE(outcome.finishedCount, 1);
    QCOMPARE(outcome.requestId, 7);
    // Holds for the 302 rows as well: a redirect status is a normal answer, not an error.
    QCOMPARE(outcome.errorCode, int(Error::No));
    QCOMPARE(outcome.message, literal(message));
}

// The first part tells the host which case it has. "1" means a Location header came, followed by
// cookies and location; "0" means none came, followed by cookies and the page's id. A page without
// an id gives a bare "0", and its cookies are not reported.
void tst_ZelSsoTalvor::authMessages_data()
{
    QTest::addColumn<QByteArray>("rawReply");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    const QByteArray location = "https://portal.invalid/home?ticket=ST-9";
    QTest::addRow("302 with Location and one cookie")
        << TestServer::reply(302, "moved", "text/plain",
               { { "Set-Cookie", "CASTGC=TGT-1; Path=/cas" }, { "Location", location } })
        << 302 << QStringLiteral("1:::CASTGC=TGT-1; Path=/cas:::") + QLatin1String(location);
    QTest::addRow("redirect with two Set-Cookie lines")
        << TestServer::reply(302, "", "text/plain",
               { { "Set-Cookie", "a=1" }, { "Set-Cookie", "b=2; Path=/" }, { "Location", "/x" } })
        << 302 << QStringLiteral("1:::a=1\nb=2; Path=/:::/x");
    // The cookie part stays in place when empty: "1", ":::", nothing, ":::" and "/x" make
    // "1::::::/x", so the location is still the third part.
    QTest::addRow("redirect without Set-Cookie") << TestServer::reply(303, "", "text/plain",
        { { "Location", "/x" } }) << 303 << QStringLiteral("1::::::/x");
    // The header decides, not the status: a 200 with a Location counts as a redirect, and the id
    // on its page is not looked at.
    QTest::addRow("200 carrying Location")
        << TestServer::reply(200, loginPage("name=\"lt\" value=\"LT-unread\""), "text/html",
               { { "Set-Cookie", "s=1" }, { "Location", "/x" } })
        << 200 << QStringLiteral("1:::s=1:::/x");
    // Qt 6 drops a header line with an empty value, so it sees no Location.
    QTest::addRow("empty Location")
        << TestServer::reply(302, "", "text/plain", { { "Set-Cookie", "s=1" }, { "Location", "" } })
        << 302
        << (QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) ? QStringLiteral("0")
                                                    : QStringLiteral("1:::s=1:::"));
    QTest::addRow("page with special id") << TestServer::reply(
        200, loginPage("name=\"lt\" value=\"LT-9\""), "text/html", { { "Set-Cookie", "s=1" } })
                                          << 200 << QStringLiteral("0:::s=1:::LT-9");
    QTest::addRow("page with special id, no Set-Cookie")
        << TestServer::reply(200, loginPage("name=\"lt\" value=\"LT-9\""), "text/html") << 200
        << QStringLiteral("0::::::LT-9");
    QTest::addRow("page without lt field") << TestServer::reply(
        200, loginPage("name=\"service\" value=\"X\""), "text/html", { { "Set-Cookie", "s=1" } })
                                           << 200 << QStringLiteral("0");
    QTest::addRow("page with empty lt value") << TestServer::reply(
        200, loginPage("name=\"lt\" value=\"\""), "text/html", { { "Set-Cookie", "s=1" } })
                                              << 200 << QStringLiteral("0");
    QTest::addRow("page with name=\"LT\"")
        << TestServer::reply(200, loginPage("name=\"LT\" value=\"X\""), "text/html") << 200
        << QStringLiteral("0");
    // A refused sign-in usually shows the form again, so the page is searched whatever the status.
    // The host can tell the refusal by the code 401.
    QTest::addRow("401 page with special id")
        << TestServer::reply(401, loginPage("name=\"lt\" value=\"LT-again\""), "text/html") << 401
        << QStringLiteral("0::::::LT-again");
}

void tst_ZelSsoTalvor::authMessages()
{
    QFETCH(QByteArray, rawReply);
    QFETCH(int, code);
    QFETCH(QString, message);
    const Outcome outcome
        = runAgainst(rawReply, [](ZelNetworkAccessManager& client, const QString& url) {
              client.ssoAuthTalvor(7, url, QStringLiteral("JSESSIONID=a1b2"));
          });
    QCOMPARE(outcome.finishedCount, 1);
    QCOMPARE(outcome.requestId, 7);
    QCOMPARE(outcome.errorCode, int(Error::No));
    QCOMPARE(outcome.code, code);
    QCOMPARE(outcome.message, literal(message));
}

// Both requests are in flight together and are told apart by their ids, 1 and 2.
void tst_ZelSsoTalvor::networkFailure()
{
    ZelNetworkAccessManager client(nullptr);
    client.ssoFormTalvor(1, closedLoopbackUrl());
    auto form = watchRequest(client, 1);
    client.ssoAuthTalvor(2, closedLoopbackUrl(), QStringLiteral("c=1"));
    auto auth = watchRequest(client, 2);
    QTRY_COMPARE(form->finishedCount, 1);
    QTRY_COMPARE(auth->finishedCount, 1);
    QCOMPARE(form->errorCode, int(Error::Network));
    QCOMPARE(form->code, 0);
    // With no reply at all, the messages keep the shape of a page without an id: an empty location
    // and page for the form call, a bare "0" for the other.
    QCOMPARE(form->message, literal(QStringLiteral("Location: \n")));
    QCOMPARE(auth->errorCode, int(Error::Network));
    QCOMPARE(auth->message, literal(QStringLiteral("0")));
}

void tst_ZelSsoTalvor::formDropsCookieStore()
{
    // The prefix "/seed" also matches "/seeded", so both preparing requests are given old=1, while
    // the portal addresses "/login" and "/auth" are given portal=2.
    TestServer server([](const RecordedRequest& request, QTcpSocket* socket) {
        const QByteArray cookie = request.target.startsWith("/seed") ? "old=1" : "portal=2";
        sendAndClose(
            socket, TestServer::reply(200, "page", "text/html", { { "Set-Cookie", cookie } }));
    });
    ZelNetworkAccessManager client(nullptr);
    // This cookie is held apart from the cookie store. It has to survive the replacement of the
    // store, which is checked after each of the portal calls.
    client.m_sessionCookie = "SID=keep";
    client.get(1, server.url(QStringLiteral("/seed")).toString());
    auto seeded = watchRequest(client, 1);
    QTRY_COMPARE(seeded->finishedCount, 1);
    client.get(2, server.url(QStringLiteral("/seeded")).toString());
    // Its reply's cookie must land in the old store, before the new one comes.
    auto reseeded = watchRequest(client, 2);
    QTRY_COMPARE(reseeded->finishedCount, 1);
    QCOMPARE(server.requests().size(), 2);
    QVERIFY2(server.requests().at(1).header("Cookie").contains("old=1"),
        "the cookie store should be in use before the portal sign-in");

    const QList<QNetworkCookieJar*> before = client.findChildren<QNetworkCookieJar*>();
    QCOMPARE(before.size(), 1);
    // QPointer becomes null when its object is destroyed, so it can be tested after the store is
    // gone.
    const QPointer<QNetworkCookieJar> oldStore = before.first();
    // No event loop runs between this call and the next check, so the old store has to be deleted
    // within the call itself; a deferred deletion would fail here.
    client.ssoFormTalvor(3, server.url(QStringLiteral("/login")).toString());
    QVERIFY2(!oldStore, "the previous cookie store should be deleted");
    QCOMPARE(client.findChildren<QNetworkCookieJar*>().size(), 1);
    QCOMPARE(client.m_sessionCookie, QByteArray("SID=keep"));
    auto form = watchRequest(client, 3);
    // The form reply must have finished before the next call, or portal=2 might not be in the new
    // store when that request is sent.
    QTRY_COMPARE(form->finishedCount, 1);
    QVERIFY2(!server.requests().at(2).hasHeader("Cookie"),
        server.requests().at(2).header("Cookie").constData());

    // The new store now holds the portal's cookie for what follows.
    client.ssoAuthTalvor(4, server.url(QStringLiteral("/auth")).toString(), QStringLiteral("x=y"));
    QTRY_COMPARE(server.requests().size(), 4);
    const QByteArray authCookie = server.requests().at(3).header("Cookie");
    QVERIFY2(
        authCookie.contains("portal=2") && !authCookie.contains("old=1"), authCookie.constData());
    QCOMPARE(client.m_sessionCookie, QByteArray("SID=keep"));
}

// The session cookie is set on purpose: a missing Cookie header then shows that the call leaves it
// out, not that there was nothing to send.
void tst_ZelSsoTalvor::formSendsNoCookie()
{
    TestServer server(TestServer::replyWith(TestServer::reply(200)));
    ZelNetworkAccessManager client(nullptr);
    client.m_sessionCookie = "SID=secret";
    client.ssoFormTalvor(1, server.url(QStringLiteral("/login")).toString());
    QTRY_COMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().at(0).method, QByteArray("GET"));
    QVERIFY(!server.requests().at(0).hasHeader("Cookie"));
}

void tst_ZelSsoTalvor::authSendsHostCookieText()
{
    TestServer server(TestServer::replyWith(TestServer::reply(200)));
    ZelNetworkAccessManager client(nullptr);
    client.m_sessionCookie = "SID=secret";
    // Not parsed: odd spacing, a value with "=" and a bare word go out as given.
    const QString cookies = QStringLiteral("CASTGC=TGT-1=x;lang=en;  bare");
    client.ssoAuthTalvor(1, server.url(QStringLiteral("/auth")).toString(), cookies);
    QTRY_COMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().at(0).method, QByteArray("GET"));
    // Comparing the whole header also shows that the client's own session cookie is not added to
    // the host's text.
    QCOMPARE(server.requests().at(0).header("Cookie"), cookies.toLatin1());
}

void tst_ZelSsoTalvor::urlTakenAsEncoded()
{
    TestServer server(TestServer::replyWith(TestServer::reply(200)));
    ZelNetworkAccessManager client(nullptr);
    // Decoding and encoding again would show here: with %26 turned into "&", "b=2" would become a
    // parameter of its own. The URL is joined as plain text below so that the test itself does not
    // normalise it.
    const QString path = QStringLiteral(
        "/cas/login?service=https%3A%2F%2Fportal.invalid%2Fhome%3Fa%3D1%26b%3D2&name=a%20b%2Bc");
    const QString url
        = QStringLiteral("http://127.0.0.1:") + QString::number(server.serverPort()) + path;
    client.ssoFormTalvor(1, url);
    client.ssoAuthTalvor(2, url, QStringLiteral("c=1"));
    QTRY_COMPARE(server.requests().size(), 2);
    // Both calls use the same address, so the comparison holds in whichever order the two requests
    // arrive.
    QCOMPARE(server.requests().at(0).target, path.toLatin1());
    QCOMPARE(server.requests().at(1).target, path.toLatin1());
}

// Three markers enter by different ways: a cookie from the reply, the query of the URL and the
// cookie text given by the host.
void tst_ZelSsoTalvor::traceHidesCookiesAndQuery()
{
    TestServer server(
        TestServer::replyWith(TestServer::reply(200, loginPage("name=\"lt\" value=\"LT-1\""),
            "text/html", { { "Set-Cookie", "JSESSIONID=reply-secret" } })));
    // Installed before the client exists, so that messages from its construction on are captured
    // too.
    MessageCapture capture;
    ZelNetworkAccessManager client(nullptr);
    const QString url
        = server.url(QStringLiteral("/login")).toString() + QStringLiteral("?ticket=query-secret");
    client.ssoFormTalvor(1, url);
    auto form = watchRequest(client, 1);
    client.ssoAuthTalvor(2, url, QStringLiteral("CASTGC=host-secret"));
    auto auth = watchRequest(client, 2);
    QTRY_COMPARE(form->finishedCount + auth->finishedCount, 2);
    // The marker must have reached the host. Otherwise its absence from the trace would prove
    // nothing.
    QVERIFY(form->message.contains(QLatin1String("reply-secret")));
    QVERIFY(auth->message.contains(QLatin1String("reply-secret")));

    const QString trace = capture.joined();
    // Shows that tracing was on and covered the page; an empty trace would pass the checks below
    // without testing them.
    QVERIFY2(trace.contains(QLatin1String("form content:<html>")), qPrintable(trace));
    for (const char* secret : { "reply-secret", "query-secret", "host-secret" })
        QVERIFY2(!trace.contains(QLatin1String(secret)), secret);
}

// Runs the tests with an event loop but no GUI. The .moc include has to follow because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_ZelSsoTalvor)
#include "tst_zelssotalvor.moc"
