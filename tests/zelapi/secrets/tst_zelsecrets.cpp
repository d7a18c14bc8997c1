#include "messagecapture.h"
#include "responsewatch.h"
#include "testserver.h"
#include "tinyproxy.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace ZelNameSpace::Internal;

namespace {

// Canary secrets: none of them may appear in any captured message.
const QByteArray kPassword = "canary-password-7Qx2";
const QByteArray kPortalCookie = "canary-portal-cookie-91ab";
const QByteArray kGrantCookie = "canary-grant-cookie-55de";
const QByteArray kSessionCookie = "canary-session-cookie-3f0c";
const QByteArray kProxyPassword = "canary-proxy-password-c4d1";

const QByteArray kTicket = "LT-4711";

QByteArray pathOf(const QByteArray& target)
{
    return QUrl::fromEncoded(target).path().toLatin1();
}

// The portal and the build service in one server; the proxy brings every
// ".invalid" host here.
void serveSession(const RecordedRequest& request, QTcpSocket* socket)
{
    const QByteArray path = pathOf(request.target);
    QByteArray reply;
    if (path == "/login") {
        reply = TestServer::reply(200,
            "<form><input type=\"hidden\" name=\"lt\" value=\"" + kTicket + "\"/></form>",
            "text/html", { { "Set-Cookie", "JSESSIONID=" + kPortalCookie + "; Path=/" } });
    } else if (path == "/auth") {
        reply = TestServer::reply(302, {}, "text/plain",
            { { "Location", "http://service.invalid/signin?ticket=ST-1" },
                { "Set-Cookie", "CASTGC=" + kGrantCookie + "; Path=/" } });
    } else if (path == "/signin") {
        reply = TestServer::reply(
            200, "welcome", "text/plain", { { "Set-Cookie", "SESSION=" + kSessionCookie } });
    } else if (path == "/properties") {
        reply = TestServer::reply(200,
            R"({"titles": {"os": {"linux": "Linux"}}, "map": {"os": {"linux": {"qt": {"5.15": 1}}}}})",
            "application/json");
    } else if (path == "/upload") {
        reply = TestServer::reply(200,
            R"({"project": "p1", "results": [{"status": "done", "log": "built"}]})",
            "application/json");
    } else if (path == "/download") {
        reply = TestServer::reply(200, "binary", "application/octet-stream",
            { { "content-disposition", "attachment; filename=\"app.pkg\"" } });
    } else {
        reply = TestServer::reply(404);
    }
    sendAndClose(socket, reply);
}

std::shared_ptr<Outcome> waitFor(ZelNetworkAccessManager& client, int id)
{
    auto outcome = watchRequest(client, id);
    QSignalSpy finished(client.requestById(id), &ZelNetworkRequestBase::finished);
    if (!finished.wait(20000))
        qWarning("request %d did not finish", id);
    return outcome;
}

} // namespace

class tst_ZelSecrets : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void wholeSessionKeepsSecretsOutOfTheTrace();
};

// The application proxy is process-wide.
void tst_ZelSecrets::cleanup()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void tst_ZelSecrets::wholeSessionKeepsSecretsOutOfTheTrace()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString zipPath = dir.filePath(QStringLiteral("zipfile.zip"));
    QFile zip(zipPath);
    QVERIFY(zip.open(QIODevice::WriteOnly) && zip.write("PK archive") == 10);
    zip.close();
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("builds")));

    TestServer server(&serveSession);
    TinyProxy proxy(
        { server.serverPort(), QStringLiteral("zel"), QString::fromLatin1(kProxyPassword) });
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
    const QString port = QString::number(server.serverPort());
    const QString portal = QStringLiteral("http://portal.invalid:") + port;
    const QString service = QStringLiteral("http://service.invalid:") + port;

    MessageCapture capture;
    ZelNetworkAccessManager client(nullptr);
    client.setProxy(QStringLiteral("127.0.0.1"), proxy.port(), QStringLiteral("zel"),
        QString::fromLatin1(kProxyPassword));

    client.ssoFormTalvor(1, portal + QStringLiteral("/login"));
    const auto form = waitFor(client, 1);
    QCOMPARE(form->code, 200);
    QVERIFY2(form->message.contains(QString::fromLatin1(kTicket)), qPrintable(form->message));

    client.ssoAuthTalvor(2,
        portal + QStringLiteral("/auth?username=dev&password=") + QString::fromLatin1(kPassword)
            + QStringLiteral("&lt=") + QString::fromLatin1(kTicket),
        QStringLiteral("JSESSIONID=") + QString::fromLatin1(kPortalCookie));
    const auto auth = waitFor(client, 2);
    QCOMPARE(auth->code, 302);
    QVERIFY2(auth->message.startsWith(QLatin1String("\"1:::")), qPrintable(auth->message));

    client.signIn(3, service + QStringLiteral("/signin"),
        QStringLiteral("CASTGC=") + QString::fromLatin1(kGrantCookie));
    QCOMPARE(waitFor(client, 3)->code, 200);
    QCOMPARE(client.m_sessionCookie, "SESSION=" + kSessionCookie);

    client.get(4, service + QStringLiteral("/properties"));
    const auto properties = waitFor(client, 4);
    QCOMPARE(properties->code, 200);
    QCOMPARE(client.parsePropertiesReply(properties->message).size(), 1);

    client.sendZipToRemoteCompiler(5, service + QStringLiteral("/upload"), zipPath);
    const auto upload = waitFor(client, 5);
    QCOMPARE(upload->code, 200);
    QString projectId, log, status;
    client.parsePostFileReply(upload->message, projectId, log, status);
    QCOMPARE(projectId, QStringLiteral("p1"));

    client.downloadBinary(
        6, service + QStringLiteral("/download"), dir.filePath(QStringLiteral("builds")));
    const auto download = waitFor(client, 6);
    QCOMPARE(download->errorCode, int(Error::No));
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("builds/app.pkg"))));

    // The secrets did travel, through the authenticating proxy.
    const QList<RecordedRequest> seen = server.requests();
    QCOMPARE(seen.size(), 6);
    QVERIFY(seen.at(1).target.contains(kPassword));
    QVERIFY(seen.at(1).header("Cookie").contains(kPortalCookie));
    QVERIFY(seen.at(2).header("Cookie").contains(kGrantCookie));
    for (int i = 3; i < 6; ++i)
        QVERIFY2(
            seen.at(i).header("Cookie").contains(kSessionCookie), seen.at(i).target.constData());

    const QString trace = capture.joined();
    QVERIFY2(trace.contains(QLatin1String("create req")), "the trace should have been captured");
    for (const QByteArray& secret :
        { kPassword, kPortalCookie, kGrantCookie, kSessionCookie, kProxyPassword }) {
        QVERIFY2(!trace.contains(QString::fromLatin1(secret)),
            qPrintable(QStringLiteral("%1 appears in the trace:\n%2")
                           .arg(QString::fromLatin1(secret), trace)));
    }
}

QTEST_GUILESS_MAIN(tst_ZelSecrets)
#include "tst_zelsecrets.moc"
