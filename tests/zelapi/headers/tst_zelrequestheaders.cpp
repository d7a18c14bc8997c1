/*
 * Checks the heads that ZelNetworkAccessManager puts on the wire when a cookie text, a file name
 * or a content type contains line breaks. Each test sends through the client to a local
 * TestServer, waits for the request to finish and then reads the recorded raw head with the
 * helpers of the unnamed namespace. The data-driven test runs the same cookie texts through five
 * kinds of request, the other two cover cookies won by a sign-in and the headers of an upload. A
 * session cookie has to be in the client before the request that is to carry it starts.
 */
#include "responsewatch.h"
#include "testfiles.h"
#include "testserver.h"

#include <zelnetworkaccessmanager.h>
#include <zelsigninrequest.h>

#include <QTemporaryDir>
#include <QTest>

using namespace ZelNameSpace::Internal;

namespace {

// Every request kind that puts a cookie text of the host's into its head.
enum class Kind
{
    SignIn,
    PortalAuth,
    BlessedGet,
    Download,
    Upload
};

// CR and LF count only as a pair: "a\r\nb" passes, while "a\nb", "a\rb" and a CR as the last byte
// are all reported. The tests for the first and last index come first in each condition, so that
// at() never reads outside the head.
bool hasBareLineBreak(const QByteArray& head)
{
    for (int i = 0; i < head.size(); ++i) {
        if (head.at(i) == '\n' && (i == 0 || head.at(i - 1) != '\r'))
            return true;
        if (head.at(i) == '\r' && (i + 1 == head.size() || head.at(i + 1) != '\n'))
            return true;
    }
    return false;
}

// The header lines of a request head, request line and blank line left out.
QList<QByteArray> headerLines(const QByteArray& head)
{
    // Splitting at LF leaves the CR on each line, which the loop chops off. The list has at least
    // one element even for an empty head, so removeFirst() is valid.
    QList<QByteArray> lines = head.split('\n');
    lines.removeFirst();
    QList<QByteArray> headers;
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty())
            headers.append(line);
    }
    return headers;
}

// Names match whatever their case, and the colon belongs to the prefix, so "Cookie" finds neither
// "Cookie2:" nor "Set-Cookie:". A header sent twice gives two entries.
QList<QByteArray> linesNamed(const QByteArray& head, const QByteArray& name)
{
    QList<QByteArray> found;
    for (const QByteArray& line : headerLines(head)) {
        if (line.toLower().startsWith(name.toLower() + ':'))
            found.append(line.mid(name.size() + 1).trimmed());
    }
    return found;
}

// A head that is well formed and holds no header smuggled in by a host's text.
void verifyHead(const QByteArray& head)
{
    // A failing QVERIFY2 leaves only this helper. The test is marked as failed, but the calling
    // function goes on with its next check.
    QVERIFY2(!hasBareLineBreak(head), head.constData());
    QVERIFY2(linesNamed(head, "X-Injected").isEmpty(), head.constData());
}

} // namespace

// Needed for Kind as a column type in addColumn() and QFETCH. The macro specializes a template of
// Qt's, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Kind)

class tst_ZelRequestHeaders : public QObject
{
    Q_OBJECT

private slots:
    void cookieTextOnTheWire_data();
    void cookieTextOnTheWire();
    void signedInCookiesAreOneHeaderLater();
    void uploadFileNameOnOneLine();
};

void tst_ZelRequestHeaders::cookieTextOnTheWire_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("sent"); // null: no Cookie header at all

    const QList<QPair<const char*, Kind>> kinds = { { "sign-in", Kind::SignIn },
        { "portal authentication", Kind::PortalAuth }, { "blessed GET", Kind::BlessedGet },
        { "download", Kind::Download }, { "upload", Kind::Upload } };
    for (const auto& kind : kinds) {
        QTest::addRow("%s: one cookie, byte for byte", kind.first)
            << kind.second << QByteArray("SID=abc; Path=/") << QByteArray("SID=abc; Path=/");
        QTest::addRow("%s: two cookies on two lines", kind.first)
            << kind.second << QByteArray("a=1\nb=2") << QByteArray("a=1; b=2");
        // CR LF counts as one break, and the closing semicolon and line feed leave no empty part
        // behind.
        QTest::addRow("%s: attributes stay", kind.first)
            << kind.second << QByteArray("a=1; Path=/\r\nb=2; Path=/x;\n")
            << QByteArray("a=1; Path=/; b=2; Path=/x");
        // The smuggled text stays, but as part of the cookie's value. verifyHead() looks for a
        // line that starts with the name, so this head passes.
        QTest::addRow("%s: a header smuggled after CR LF", kind.first)
            << kind.second << QByteArray("a=1\r\nX-Injected: 1")
            << QByteArray("a=1; X-Injected: 1");
        // The expected value is a null array, not just an empty one, because the test branches on
        // isNull().
        QTest::addRow("%s: nothing but line breaks", kind.first)
            << kind.second << QByteArray("\r\n\n") << QByteArray();
    }
}

void tst_ZelRequestHeaders::cookieTextOnTheWire()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, sent);

    TestServer server(TestServer::replyWith(TestServer::reply(200, "ok")));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString url = server.url(QStringLiteral("/x")).toString();
    // Latin-1 maps each byte to one character, so the line breaks reach the QString parameters
    // unchanged.
    const QString hostText = QString::fromLatin1(text);
    ZelNetworkAccessManager client(nullptr);
    // The first two kinds take the text as an argument, the other three find it in
    // m_sessionCookie, which is why it is set ahead of the call.
    switch (kind) {
    case Kind::SignIn:
        client.signIn(1, url, hostText);
        break;
    case Kind::PortalAuth:
        client.ssoAuthTalvor(1, url, hostText);
        break;
    case Kind::BlessedGet:
        client.m_sessionCookie = text;
        client.get(1, url);
        break;
    case Kind::Download:
        client.m_sessionCookie = text;
        client.downloadBinary(1, url, dir.path());
        break;
    case Kind::Upload:
        client.m_sessionCookie = text;
        QVERIFY(writeFile(dir.filePath(QStringLiteral("p.zip")), "PK"));
        client.sendZipToRemoteCompiler(1, url, dir.filePath(QStringLiteral("p.zip")));
        break;
    }
    auto outcome = watchRequest(client, 1);
    QTRY_COMPARE(outcome->finishedCount, 1);
    // Also makes first() below valid, and a request sent twice would fail here.
    QCOMPARE(server.requests().size(), 1);
    const QByteArray head = server.requests().first().head;
    verifyHead(head);
    const QList<QByteArray> cookies = linesNamed(head, "Cookie");
    if (sent.isNull()) {
        QVERIFY2(cookies.isEmpty(), head.constData());
    } else {
        // Comparing the whole list catches a second Cookie header as well as a wrong value.
        QCOMPARE(cookies, QList<QByteArray>({ sent }));
    }
}

// Several Set-Cookie headers reach the host joined by a line feed, exactly
// as they came; the requests blessed with them afterwards carry one header.
void tst_ZelRequestHeaders::signedInCookiesAreOneHeaderLater()
{
    TestServer server([](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target == "/signin") {
            sendAndClose(socket,
                TestServer::reply(200, "in", "text/plain",
                    { { "Set-Cookie", "a=1; Path=/" }, { "Set-Cookie", "b=2" } }));
        } else {
            sendAndClose(socket, TestServer::reply(200, "ok"));
        }
    });
    ZelNetworkAccessManager client(nullptr);
    client.signIn(1, server.url(QStringLiteral("/signin")).toString(), QString());
    // Looked up while the request is in flight, since a finished request is no longer found by its
    // id.
    auto* signIn = qobject_cast<ZelSignInRequest*>(client.requestById(1));
    QVERIFY(signIn);
    QByteArray cookieSeen;
    // The cookie is copied inside the signal, so the checks below don't depend on how long the
    // request object lives.
    connect(signIn, &ZelNetworkRequestBase::finished, this,
        [signIn, &cookieSeen] { cookieSeen = signIn->m_cookie; });
    auto signedIn = watchRequest(client, 1);
    QTRY_COMPARE(signedIn->finishedCount, 1);
    QCOMPARE(cookieSeen, QByteArray("a=1; Path=/\nb=2"));
    // The message is a quoted text: the line feed shows up as a backslash and an n, and ":::"
    // parts the cookies from the body "in".
    QCOMPARE(signedIn->message, QStringLiteral("\"a=1; Path=/\\nb=2:::in\""));
    QCOMPARE(client.m_sessionCookie, QByteArray("a=1; Path=/\nb=2"));

    // The client's own store holds these cookies for 127.0.0.1 and would
    // send them itself; "localhost" reaches the same server without it.
    const QString later = QStringLiteral("http://localhost:%1/properties").arg(server.serverPort());
    auto fetched = getAndWait(client, 2, later);
    QCOMPARE(fetched->finishedCount, 1);
    const QByteArray head = server.requests().last().head;
    verifyHead(head);
    // The stored line feed has become "; ", and the Path attribute goes along as it stood.
    QCOMPARE(linesNamed(head, "Cookie"), QList<QByteArray>({ "a=1; Path=/; b=2" }));
}

void tst_ZelRequestHeaders::uploadFileNameOnOneLine()
{
    TestServer server(TestServer::replyWith(TestServer::reply(200, "ok")));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // This needs a file system that accepts line breaks in names; elsewhere the QVERIFY on writing
    // the file fails.
    const QString file = dir.filePath(QStringLiteral("hello\r\nX-Injected: 1\n.zip"));
    QVERIFY(writeFile(file, "PK"));
    ZelNetworkAccessManager client(nullptr);
    client.postFile(1, server.url(QStringLiteral("/upload")).toString(), file,
        QStringLiteral("application/zip\r\nX-Injected: 2"), false);
    auto outcome = watchRequest(client, 1);
    QTRY_COMPARE(outcome->finishedCount, 1);
    QCOMPARE(server.requests().size(), 1);
    const QByteArray head = server.requests().first().head;
    verifyHead(head);
    // Each break, CR LF or a lone LF, turns into one space, and the directory is left out of the
    // name.
    QCOMPARE(linesNamed(head, "Content-Disposition"),
        QList<QByteArray>({ "attachment; filename=hello X-Injected: 1 .zip" }));
    QCOMPARE(
        linesNamed(head, "Content-Type"), QList<QByteArray>({ "application/zip X-Injected: 2" }));
}

QTEST_GUILESS_MAIN(tst_ZelRequestHeaders)
#include "tst_zelrequestheaders.moc"
