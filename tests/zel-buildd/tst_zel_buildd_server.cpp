// End-to-end tests: runs the zel-buildd binary on 127.0.0.1 and speaks to it with a plain
// QNetworkAccessManager, as a client of the protocol in docs/protocol.md would.

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include <QBuffer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

const QByteArray password = "c0rrect h&rse=staple%";
constexpr int replyTimeoutMs = 15000;
constexpr int buildTimeoutMs = 40000;
const char propertiesJson[]
    = R"j({"titles":{"os":{"linux":"Linux (x86_64)"}},"map":{"os":{"linux":{"qt":{"5.15":{}}}}}})j";
const QRegularExpression ticketField(
    R"re(<input type="hidden" name="lt" value="(LT-[0-9a-f]{16,})">)re");

struct HttpReply
{
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;

    bool hasHeader(const QByteArray& name) const
    {
        return std::any_of(headers.begin(), headers.end(),
            [&](const auto& pair) { return pair.first.toLower() == name.toLower(); });
    }
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& pair : headers) {
            if (pair.first.toLower() == name.toLower())
                return pair.second;
        }
        return {};
    }
    // The value of cookie `name` from this reply's Set-Cookie header, or empty.
    QByteArray cookie(const QByteArray& name) const
    {
        for (const auto& line : header("Set-Cookie").split('\n')) {
            const auto pair = line.split(';').first().trimmed();
            if (pair.startsWith(name + '='))
                return pair.mid(name.size() + 1);
        }
        return {};
    }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

struct ZipEntry
{
    QString name;
    QByteArray data;
    quint32 unixMode = 0100644;
};

QByteArray zipBytes(const QList<ZipEntry>& entries)
{
    QBuffer buffer;
    QuaZip zip(&buffer);
    zip.setOsCode(3);
    zip.open(QuaZip::mdCreate);
    for (const auto& entry : entries) {
        QuaZipNewInfo info(entry.name);
        info.externalAttr = entry.unixMode << 16;
        QuaZipFile file(&zip);
        file.open(QIODevice::WriteOnly, info);
        file.write(entry.data);
        file.close();
    }
    zip.close();
    return buffer.data();
}

struct UnzippedFile
{
    QByteArray data;
    QFile::Permissions permissions;
};

QMap<QString, UnzippedFile> unzip(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QuaZip zip(&buffer);
    QMap<QString, UnzippedFile> files;
    if (!zip.open(QuaZip::mdUnzip))
        return files;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        zip.getCurrentFileInfo(&info);
        QuaZipFile file(&zip);
        file.open(QIODevice::ReadOnly);
        files[info.name] = { file.readAll(), info.getPermissions() };
    }
    return files;
}

QStringList treeBelow(const QString& folder)
{
    QStringList paths;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(it.next());
    paths.sort();
    return paths;
}

QByteArray cmakeProject(const QByteArray& body)
{
    return "cmake_minimum_required(VERSION 3.16)\nproject(t NONE)\n" + body + '\n';
}

// One running zel-buildd; stopped with SIGTERM, the way a person or a script ends it.
struct ServerProcess
{
    QProcess process;
    QString portFile;
    QString scheme = "http";
    int port = 0;
    QByteArray errors;
    QByteArray output;

    ~ServerProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    QUrl url(const QString& pathAndQuery) const
    {
        return QUrl::fromEncoded(
            QString("%1://127.0.0.1:%2%3").arg(scheme).arg(port).arg(pathAndQuery).toUtf8());
    }
};

struct SignInTrace
{
    QByteArray portalCookie;
    QString loginTicket;
    QByteArray ssoTicket;
    QByteArray sessionId;
    // As a client that echoes the whole Set-Cookie value would send it.
    QByteArray sessionHeader() const { return "ZELSESSION=" + sessionId + "; Path=/"; }
};

} // namespace

class TestZelBuilddServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void loginPageOffersTicketAndPortalCookie();
    void authentication_data();
    void authentication();
    void signInTurnsSsoTicketIntoSession();
    void sessionCookieForms_data();
    void sessionCookieForms();
    void serviceEndpointsNeedSession_data();
    void serviceEndpointsNeedSession();
    void builtProjectCanBeDownloaded();
    void failedBuildsSayWhy_data();
    void failedBuildsSayWhy();
    void buildTimeLimitStopsBuild();
    void unknownTargetIsRejected();
    void unknownProjectOrFileIsNotFound_data();
    void unknownProjectOrFileIsNotFound();
    void refusedArchivesLeaveNothingBehind_data();
    void refusedArchivesLeaveNothingBehind();
    void oversizedUploadIsRefused();
    void diagnosticsHideSecrets();
    void httpsServerAnswers();
    void badStartupIsReported_data();
    void badStartupIsReported();

private:
    void startServer(ServerProcess* server, const QStringList& extraArguments);
    void stopServer(ServerProcess* server);
    void makeTlsCertificate(QString* certFile, QString* keyFile);

    HttpReply send(const QByteArray& verb, const QUrl& url, const QByteArray& cookie = {},
        const QByteArray& body = {}, const QList<QPair<QByteArray, QByteArray>>& headers = {});
    HttpReply fetchLoginForm(const ServerProcess& server, QString* loginTicket);
    HttpReply authenticate(const ServerProcess& server, const QString& loginTicket,
        const QByteArray& user, const QByteArray& secret, const QByteArray& portalCookie);
    SignInTrace signIn(const ServerProcess& server);
    HttpReply upload(const ServerProcess& server, const QByteArray& sessionHeader,
        const QByteArray& archive, const QString& selection = "pSet[os]=linux&pSet[qt]=5.15");
    bool buildEnded(const ServerProcess& server, const QString& project, const QByteArray& cookie);

    QString binary_;
    QTemporaryDir base_;
    QString usersFile_;
    QString workFolder_;
    ServerProcess server_;
    QNetworkAccessManager network_;
    QJsonObject lastStatus_;
};

void TestZelBuilddServer::initTestCase()
{
    binary_ = qEnvironmentVariable("ZEL_BUILDD");
    QVERIFY2(QFileInfo(binary_).isExecutable(), "set ZEL_BUILDD to the zel-buildd binary");
    QVERIFY(base_.isValid());

    QProcess hasher;
    hasher.start(binary_, { "--hash-password", "alice", "--iterations", "1000" });
    hasher.write(password + '\n');
    hasher.closeWriteChannel();
    QVERIFY(hasher.waitForFinished(replyTimeoutMs));
    QCOMPARE(hasher.exitCode(), 0);
    const auto line = hasher.readAllStandardOutput();
    QVERIFY2(QRegularExpression("^alice:1000:[0-9a-f]{32}:[0-9a-f]{64}\n$").match(line).hasMatch(),
        line.constData());
    usersFile_ = base_.filePath("users");
    QFile users(usersFile_);
    QVERIFY(users.open(QIODevice::WriteOnly));
    users.write(line);
    users.close();

    workFolder_ = base_.filePath("work");
    startServer(&server_, { "--work-dir", workFolder_, "--jobs", "2" });
}

void TestZelBuilddServer::cleanupTestCase()
{
    stopServer(&server_);
}

void TestZelBuilddServer::startServer(ServerProcess* server, const QStringList& extraArguments)
{
    static int serial = 0;
    server->portFile = base_.filePath(QString("port-%1").arg(++serial));
    connect(&server->process, &QProcess::readyReadStandardError, &server->process,
        [server] { server->errors += server->process.readAllStandardError(); });
    connect(&server->process, &QProcess::readyReadStandardOutput, &server->process,
        [server] { server->output += server->process.readAllStandardOutput(); });
    server->process.start(binary_,
        QStringList { "--users", usersFile_, "--host", "127.0.0.1", "--port", "0", "--port-file",
            server->portFile }
            + extraArguments);
    QTRY_VERIFY_WITH_TIMEOUT(
        QFile::exists(server->portFile) || server->process.state() == QProcess::NotRunning,
        replyTimeoutMs);
    QVERIFY2(server->process.state() == QProcess::Running, server->errors.constData());
    QFile portFile(server->portFile);
    QVERIFY(portFile.open(QIODevice::ReadOnly));
    server->port = portFile.readAll().trimmed().toInt();
    QVERIFY(server->port > 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        server->output.contains(QString("zel-buildd listening on %1://127.0.0.1:%2\n")
                                    .arg(server->scheme)
                                    .arg(server->port)
                                    .toUtf8()),
        replyTimeoutMs);
}

void TestZelBuilddServer::stopServer(ServerProcess* server)
{
    if (server->process.state() == QProcess::NotRunning)
        return;
    server->process.terminate();
    QVERIFY(server->process.waitForFinished(replyTimeoutMs));
    QCOMPARE(server->process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server->process.exitCode(), 0);
}

HttpReply TestZelBuilddServer::send(const QByteArray& verb, const QUrl& url,
    const QByteArray& cookie, const QByteArray& body,
    const QList<QPair<QByteArray, QByteArray>>& headers)
{
    QNetworkRequest request(url);
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The tests send exactly the cookies they name, never the jar's.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (!cookie.isEmpty())
        request.setRawHeader("Cookie", cookie);
    for (const auto& header : headers)
        request.setRawHeader(header.first, header.second);
    QNetworkReply* reply
        = verb == "GET" ? network_.get(request) : network_.sendCustomRequest(request, verb, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    HttpReply result;
    result.finished = finished.wait(replyTimeoutMs);
    result.error = reply->error();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    reply->deleteLater();
    return result;
}

HttpReply TestZelBuilddServer::fetchLoginForm(const ServerProcess& server, QString* loginTicket)
{
    const auto reply = send("GET", server.url("/sso/login"));
    *loginTicket = ticketField.match(QString::fromUtf8(reply.body)).captured(1);
    return reply;
}

HttpReply TestZelBuilddServer::authenticate(const ServerProcess& server, const QString& loginTicket,
    const QByteArray& user, const QByteArray& secret, const QByteArray& portalCookie)
{
    const auto query = "lt=" + QUrl::toPercentEncoding(loginTicket) + "&username="
        + QUrl::toPercentEncoding(user) + "&password=" + QUrl::toPercentEncoding(secret);
    return send("GET", server.url("/sso/auth?" + QString::fromLatin1(query)),
        portalCookie.isEmpty() ? QByteArray() : "ZELPORTAL=" + portalCookie);
}

SignInTrace TestZelBuilddServer::signIn(const ServerProcess& server)
{
    SignInTrace trace;
    trace.portalCookie = fetchLoginForm(server, &trace.loginTicket).cookie("ZELPORTAL");
    trace.ssoTicket = authenticate(server, trace.loginTicket, "alice", password, trace.portalCookie)
                          .cookie("ZELSSO");
    trace.sessionId
        = send("GET", server.url("/signin"), "ZELSSO=" + trace.ssoTicket).cookie("ZELSESSION");
    return trace;
}

HttpReply TestZelBuilddServer::upload(const ServerProcess& server, const QByteArray& sessionHeader,
    const QByteArray& archive, const QString& selection)
{
    return send("POST", server.url("/upload?" + selection), sessionHeader, archive,
        { { "Content-Type", "application/zip" },
            { "Content-Disposition", "attachment; filename=project.zip" } });
}

bool TestZelBuilddServer::buildEnded(
    const ServerProcess& server, const QString& project, const QByteArray& cookie)
{
    const auto reply = send("GET", server.url("/status?project=" + project), cookie);
    lastStatus_ = reply.json();
    const auto status = lastStatus_["results"].toArray().first()["status"].toString();
    return reply.status == 200 && (status == "finished" || status == "failed");
}

void TestZelBuilddServer::makeTlsCertificate(QString* certFile, QString* keyFile)
{
    *certFile = base_.filePath("cert.pem");
    *keyFile = base_.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl",
        { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
            "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", *keyFile, "-out", *certFile });
    QVERIFY(openssl.waitForFinished(replyTimeoutMs));
    QCOMPARE(openssl.exitCode(), 0);
}

void TestZelBuilddServer::loginPageOffersTicketAndPortalCookie()
{
    QString firstTicket;
    const auto first = fetchLoginForm(server_, &firstTicket);
    QCOMPARE(first.status, 200);
    QVERIFY(first.header("Content-Type").startsWith("text/html"));
    QVERIFY2(!firstTicket.isEmpty(), first.body.constData());
    QVERIFY(first.body.contains(R"(name="username")"));
    QVERIFY(first.body.contains(R"(name="password")"));
    QVERIFY(QRegularExpression("^ZELPORTAL=[0-9a-f]{16,}; Path=/$")
                .match(first.header("Set-Cookie"))
                .hasMatch());

    QString secondTicket;
    fetchLoginForm(server_, &secondTicket);
    QVERIFY(!secondTicket.isEmpty());
    QVERIFY(secondTicket != firstTicket);
}

void TestZelBuilddServer::authentication_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<bool>("sendPortalCookie");
    QTest::addColumn<bool>("ticketUsedBefore");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("right credentials") << QByteArray("alice") << password << true << false << true;
    QTest::newRow("wrong password")
        << QByteArray("alice") << QByteArray("guess") << true << false << false;
    QTest::newRow("unknown user") << QByteArray("mallory") << password << true << false << false;
    QTest::newRow("no portal cookie") << QByteArray("alice") << password << false << false << false;
    QTest::newRow("ticket used before") << QByteArray("alice") << password << true << true << false;
}

void TestZelBuilddServer::authentication()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, secret);
    QFETCH(bool, sendPortalCookie);
    QFETCH(bool, ticketUsedBefore);
    QFETCH(bool, accepted);

    QString ticket;
    const auto portalCookie = fetchLoginForm(server_, &ticket).cookie("ZELPORTAL");
    QVERIFY(!portalCookie.isEmpty());
    if (ticketUsedBefore)
        QCOMPARE(authenticate(server_, ticket, "alice", password, portalCookie).status, 302);

    const auto reply = authenticate(
        server_, ticket, user, secret, sendPortalCookie ? portalCookie : QByteArray());
    QVERIFY(reply.finished);
    if (accepted) {
        QCOMPARE(reply.status, 302);
        QCOMPARE(reply.header("Location"), QByteArray("/signin"));
        QVERIFY(QRegularExpression("^ZELSSO=[0-9a-f]{16,}; Path=/$")
                    .match(reply.header("Set-Cookie"))
                    .hasMatch());
        QVERIFY(reply.body.isEmpty());
    } else {
        QCOMPARE(reply.status, 200);
        QVERIFY(!reply.hasHeader("Location"));
        QVERIFY(reply.cookie("ZELSSO").isEmpty());
        const auto newTicket = ticketField.match(QString::fromUtf8(reply.body)).captured(1);
        QVERIFY2(!newTicket.isEmpty() && newTicket != ticket, "a failed sign-in offers a new form");
    }
}

void TestZelBuilddServer::signInTurnsSsoTicketIntoSession()
{
    QString ticket;
    const auto portalCookie = fetchLoginForm(server_, &ticket).cookie("ZELPORTAL");
    const auto ssoTicket
        = authenticate(server_, ticket, "alice", password, portalCookie).cookie("ZELSSO");
    QVERIFY(!ssoTicket.isEmpty());

    const auto signedIn = send("GET", server_.url("/signin"), "ZELSSO=" + ssoTicket + "; Path=/");
    QCOMPARE(signedIn.status, 200);
    QVERIFY(signedIn.header("Content-Type").startsWith("application/json"));
    QCOMPARE(signedIn.json()["user"].toString(), QString("alice"));
    QVERIFY(QRegularExpression("^ZELSESSION=[0-9a-f]{16,}; Path=/$")
                .match(signedIn.header("Set-Cookie"))
                .hasMatch());

    for (const auto& cookie : { "ZELSSO=" + ssoTicket, QByteArray() }) {
        const auto refused = send("GET", server_.url("/signin"), cookie);
        QCOMPARE(refused.status, 401);
        QCOMPARE(refused.json()["error"].toString(), QString("not signed in"));
        QVERIFY(refused.cookie("ZELSESSION").isEmpty());
    }
}

void TestZelBuilddServer::sessionCookieForms_data()
{
    QTest::addColumn<QString>("cookieTemplate");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");

    QTest::newRow("plain pair") << "ZELSESSION=%1" << QByteArray() << 200;
    QTest::newRow("echoed set-cookie") << "ZELSESSION=%1; Path=/" << QByteArray() << 200;
    QTest::newRow("among other cookies")
        << " theme=dark ;ZELSESSION=%1 ; x=y" << QByteArray() << 200;
    QTest::newRow("no cookie") << QString() << QByteArray() << 401;
    QTest::newRow("near-miss session") << "ZELSESSION=0%1" << QByteArray() << 401;
    QTest::newRow("basic auth instead")
        << QString() << QByteArray("Basic " + QByteArray("alice:" + password).toBase64()) << 401;
}

void TestZelBuilddServer::sessionCookieForms()
{
    QFETCH(QString, cookieTemplate);
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);

    const auto trace = signIn(server_);
    QVERIFY(!trace.sessionId.isEmpty());
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!authorization.isEmpty())
        headers.append({ "Authorization", authorization });
    const auto cookie = cookieTemplate.isEmpty()
        ? QByteArray()
        : cookieTemplate.arg(QString::fromLatin1(trace.sessionId)).toUtf8();
    const auto reply = send("GET", server_.url("/properties"), cookie, {}, headers);

    QCOMPARE(reply.status, status);
    QVERIFY(reply.header("Content-Type").startsWith("application/json"));
    QVERIFY(!reply.hasHeader("WWW-Authenticate"));
    if (status == 200)
        QCOMPARE(reply.body, QByteArray(propertiesJson));
    else
        QCOMPARE(reply.json()["error"].toString(), QString("not signed in"));
}

void TestZelBuilddServer::serviceEndpointsNeedSession_data()
{
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QString>("pathAndQuery");

    QTest::newRow("upload") << QByteArray("POST") << "/upload?pSet[os]=linux&pSet[qt]=5.15";
    QTest::newRow("status") << QByteArray("GET") << "/status?project=00ff";
    QTest::newRow("download") << QByteArray("GET") << "/download?project=00ff&file=x.zip";
}

void TestZelBuilddServer::serviceEndpointsNeedSession()
{
    QFETCH(QByteArray, verb);
    QFETCH(QString, pathAndQuery);
    const auto archive = zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } });
    const auto reply = send(verb, server_.url(pathAndQuery), "ZELSESSION=bogus", archive);
    QCOMPARE(reply.status, 401);
    QCOMPARE(reply.json()["error"].toString(), QString("not signed in"));
    QVERIFY(!reply.hasHeader("WWW-Authenticate"));
}

void TestZelBuilddServer::builtProjectCanBeDownloaded()
{
    const auto session = signIn(server_).sessionHeader();
    const auto archive = zipBytes({
        { "/home/dev/hello/CMakeLists.txt",
            cmakeProject("install(FILES data/hello.txt DESTINATION share/hello)\n"
                         "install(PROGRAMS run.sh DESTINATION bin)") },
        { "/home/dev/hello/data/hello.txt", "hello from the test\n" },
        { "/home/dev/hello/run.sh", "#!/bin/sh\necho ran\n", 0100755 },
    });
    const auto queued = upload(server_, session, archive);
    QCOMPARE(queued.status, 200);
    const auto project = queued.json()["project"].toString();
    QVERIFY(QRegularExpression("^[0-9a-f]{16,}$").match(project).hasMatch());
    const auto firstResult = queued.json()["results"].toArray().first().toObject();
    QCOMPARE(firstResult["status"].toString(), QString("queued"));
    QCOMPARE(firstResult["log"].toString(), QString());
    QCOMPARE(firstResult["binaries"].toArray(), QJsonArray());

    QTRY_VERIFY_WITH_TIMEOUT(buildEnded(server_, project, session), buildTimeoutMs);
    const auto result = lastStatus_["results"].toArray().first().toObject();
    QVERIFY2(result["status"] == "finished", qPrintable(result["log"].toString()));
    // Named after the archive the client uploaded (project.zip).
    const auto binary = QString("project-linux.zip");
    QCOMPARE(result["binaries"].toArray(), QJsonArray { binary });
    QVERIFY(result["log"].toString().contains("cmake --install"));

    const auto download
        = send("GET", server_.url("/download?project=" + project + "&file=" + binary), session);
    QCOMPARE(download.status, 200);
    QCOMPARE(download.header("Content-Type"), QByteArray("application/octet-stream"));
    QCOMPARE(download.header("content-disposition"),
        QByteArray("attachment; filename=\"" + binary.toUtf8() + "\""));
    const auto files = unzip(download.body);
    QCOMPARE(files.keys(), QStringList({ "bin/run.sh", "share/hello/hello.txt" }));
    QCOMPARE(files["share/hello/hello.txt"].data, QByteArray("hello from the test\n"));
    QVERIFY(files["bin/run.sh"].permissions & QFile::ExeOwner);
    QVERIFY(!(files["share/hello/hello.txt"].permissions & QFile::ExeOwner));

    for (const auto& foreignName : { QString("../../users"), QString("x.zip") }) {
        const auto refused = send(
            "GET", server_.url("/download?project=" + project + "&file=" + foreignName), session);
        QCOMPARE(refused.status, 404);
    }
}

void TestZelBuilddServer::failedBuildsSayWhy_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("configure error") << zipBytes({ { "/w/p/CMakeLists.txt",
        cmakeProject("message(FATAL_ERROR \"zel-test-configure-broke\")") } })
                                     << "zel-test-configure-broke";
    QTest::newRow("install error") << zipBytes(
        { { "/w/p/CMakeLists.txt", cmakeProject("install(FILES absent.txt DESTINATION x)") } })
                                   << "the install step failed";
    QTest::newRow("no CMakeLists.txt at the root")
        << zipBytes({ { "/w/p/src/main.cpp", "int main() {}\n" }, { "/w/p/src/a.h", "" } })
        << "no CMakeLists.txt";
}

void TestZelBuilddServer::failedBuildsSayWhy()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, logLine);
    const auto session = signIn(server_).sessionHeader();
    const auto queued = upload(server_, session, archive);
    QCOMPARE(queued.status, 200);
    const auto project = queued.json()["project"].toString();
    QTRY_VERIFY_WITH_TIMEOUT(buildEnded(server_, project, session), buildTimeoutMs);
    const auto result = lastStatus_["results"].toArray().first().toObject();
    QCOMPARE(result["status"].toString(), QString("failed"));
    QVERIFY2(result["log"].toString().contains(logLine), qPrintable(result["log"].toString()));
    QCOMPARE(result["binaries"].toArray(), QJsonArray());
}

void TestZelBuilddServer::buildTimeLimitStopsBuild()
{
    ServerProcess impatient;
    startServer(&impatient, { "--build-timeout", "1", "--work-dir", base_.filePath("impatient") });
    if (QTest::currentTestFailed())
        return;
    const auto session = signIn(impatient).sessionHeader();
    const auto queued = upload(impatient, session,
        zipBytes({ { "/p/CMakeLists.txt", cmakeProject("execute_process(COMMAND sleep 60)") } }));
    QCOMPARE(queued.status, 200);
    QElapsedTimer clock;
    clock.start();
    const auto project = queued.json()["project"].toString();
    QTRY_VERIFY_WITH_TIMEOUT(buildEnded(impatient, project, session), buildTimeoutMs);
    const auto result = lastStatus_["results"].toArray().first().toObject();
    QCOMPARE(result["status"].toString(), QString("failed"));
    QVERIFY2(result["log"].toString().contains("time limit of 1 s"),
        qPrintable(result["log"].toString()));
    QVERIFY(clock.elapsed() < 20000);
    stopServer(&impatient);
}

void TestZelBuilddServer::unknownTargetIsRejected()
{
    const auto session = signIn(server_).sessionHeader();
    const auto archive = zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } });
    for (const auto& selection : { QString("pSet[os]=beos&pSet[qt]=5.15"),
             QString("pSet[os]=linux&pSet[qt]=4.8"), QString("pSet[os]=linux") }) {
        const auto reply = upload(server_, session, archive, selection);
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.json()["error"].toString(), QString("unknown target"));
    }
}

void TestZelBuilddServer::unknownProjectOrFileIsNotFound_data()
{
    QTest::addColumn<QString>("pathAndQuery");

    QTest::newRow("status of unknown project") << "/status?project=0123456789abcdef";
    QTest::newRow("status without project") << "/status";
    QTest::newRow("download from unknown project")
        << "/download?project=0123456789abcdef&file=0123456789abcdef-linux.zip";
    QTest::newRow("unrouted path") << "/nothing/here";
}

void TestZelBuilddServer::unknownProjectOrFileIsNotFound()
{
    QFETCH(QString, pathAndQuery);
    const auto reply = send("GET", server_.url(pathAndQuery), signIn(server_).sessionHeader());
    QCOMPARE(reply.status, 404);
    QVERIFY(reply.json().contains("error"));
}

void TestZelBuilddServer::refusedArchivesLeaveNothingBehind_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("reason");

    const ZipEntry cmakeLists { "/home/u/proj/CMakeLists.txt", cmakeProject({}) };
    QTest::newRow("relative dot-dot") << zipBytes(
        { { "proj/CMakeLists.txt", cmakeProject({}) }, { "proj/../../../../canary", "escaped" } })
                                      << "\"..\"";
    QTest::newRow("absolute path escaping the root")
        << zipBytes({ cmakeLists, { "/home/u/proj/../../../../../../canary", "escaped" } })
        << "\"..\"";
    QTest::newRow("symbolic link")
        << zipBytes({ cmakeLists, { "/home/u/proj/link", "../../../canary", 0120777 } })
        << "symbolic link";
    QTest::newRow("backslash") << zipBytes(
        { cmakeLists, { "/home/u/proj/..\\..\\canary", "escaped" } })
                               << "backslash";
    QTest::newRow("not a zip") << QByteArray("PK but not really") << "not a zip";
}

void TestZelBuilddServer::refusedArchivesLeaveNothingBehind()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, reason);
    const auto session = signIn(server_).sessionHeader();
    const auto before = treeBelow(base_.path());

    const auto reply = upload(server_, session, archive);
    QCOMPARE(reply.status, 400);
    QCOMPARE(reply.json()["project"].toString(), QString());
    const auto result = reply.json()["results"].toArray().first().toObject();
    QCOMPARE(result["status"].toString(), QString("refused"));
    QVERIFY2(result["log"].toString().contains(reason), qPrintable(result["log"].toString()));
    QCOMPARE(result["binaries"].toArray(), QJsonArray());

    QVERIFY(!QFileInfo::exists(base_.filePath("canary")));
    QCOMPARE(treeBelow(base_.path()), before);
}

void TestZelBuilddServer::oversizedUploadIsRefused()
{
    const auto session = signIn(server_).sessionHeader();
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", static_cast<quint16>(server_.port));
    QVERIFY(socket.waitForConnected(replyTimeoutMs));
    const qint64 bodyBytes = qint64(512) * 1024 * 1024 + 1;
    socket.write("POST /upload?pSet[os]=linux&pSet[qt]=5.15 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Cookie: "
        + session + "\r\nContent-Type: application/zip\r\nContent-Length: "
        + QByteArray::number(bodyBytes) + "\r\nConnection: close\r\n\r\n");
    // The whole body is really sent, as a client would: one byte over the upload limit.
    const QByteArray chunk(4 * 1024 * 1024, '\0');
    for (qint64 sent = 0; sent < bodyBytes; sent += chunk.size()) {
        socket.write(chunk.constData(), std::min<qint64>(chunk.size(), bodyBytes - sent));
        while (socket.bytesToWrite() > 0)
            QVERIFY(socket.waitForBytesWritten(replyTimeoutMs));
    }
    QByteArray response;
    QTRY_VERIFY_WITH_TIMEOUT(
        (response += socket.readAll(),
            response.contains("\r\n\r\n{") || socket.state() == QAbstractSocket::UnconnectedState),
        replyTimeoutMs);
    QVERIFY2(response.startsWith("HTTP/1.1 413"), response.constData());
    QVERIFY(QDir(workFolder_ + "/.incoming").isEmpty());
}

void TestZelBuilddServer::diagnosticsHideSecrets()
{
    const auto trace = signIn(server_);
    QVERIFY(!trace.sessionId.isEmpty());
    QCOMPARE(send("GET", server_.url("/properties"), trace.sessionHeader()).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(server_.errors.contains("GET /properties 200"), replyTimeoutMs);
    QVERIFY(server_.errors.contains("GET /sso/auth 302"));

    for (const QByteArray& secret : { password, QUrl::toPercentEncoding(password),
             trace.loginTicket.toUtf8(), trace.portalCookie, trace.ssoTicket, trace.sessionId,
             QByteArray("lt="), QByteArray("password=") }) {
        QVERIFY2(!server_.errors.contains(secret), secret.constData());
        QVERIFY2(!server_.output.contains(secret), secret.constData());
    }
}

void TestZelBuilddServer::httpsServerAnswers()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("this Qt has no TLS backend");
    QString certFile;
    QString keyFile;
    makeTlsCertificate(&certFile, &keyFile);
    if (QTest::currentTestFailed())
        return;
    ServerProcess secure;
    secure.scheme = "https";
    startServer(
        &secure, { "--cert", certFile, "--key", keyFile, "--work-dir", base_.filePath("secure") });
    if (QTest::currentTestFailed())
        return;

    const auto original = QSslConfiguration::defaultConfiguration();
    auto trusting = original;
    trusting.setCaCertificates(QSslCertificate::fromPath(certFile));
    QSslConfiguration::setDefaultConfiguration(trusting);
    QString ticket;
    const auto reply = fetchLoginForm(secure, &ticket);
    QSslConfiguration::setDefaultConfiguration(original);
    QVERIFY2(reply.error == QNetworkReply::NoError, qPrintable(QString::number(reply.error)));
    QCOMPARE(reply.status, 200);
    QVERIFY(!ticket.isEmpty());
    QVERIFY(!reply.cookie("ZELPORTAL").isEmpty());
    stopServer(&secure);
}

void TestZelBuilddServer::badStartupIsReported_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("usersFileContent");
    QTest::addColumn<QString>("message");

    QTest::newRow("no users file")
        << QStringList { "--port", "0" } << QByteArray() << "--users FILE is required";
    QTest::newRow("malformed users file")
        << QStringList { "--users", "{users}" } << QByteArray("alice:secret\n") << "line 1";
    QTest::newRow("certificate without key")
        << QStringList { "--users", "{users}", "--cert", "c.pem" } << QByteArray() << "go together";
    QTest::newRow("bad port") << QStringList { "--users", "{users}", "--port", "70000" }
                              << QByteArray() << "--port needs a number";
    QTest::newRow("missing targets file")
        << QStringList { "--users", "{users}", "--targets", "/nonexistent/targets.json" }
        << QByteArray() << "cannot read the targets file";
}

void TestZelBuilddServer::badStartupIsReported()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, usersFileContent);
    QFETCH(QString, message);
    QTemporaryDir dir;
    auto usersFile = usersFile_;
    if (!usersFileContent.isEmpty()) {
        usersFile = dir.filePath("users");
        QFile file(usersFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(usersFileContent);
    }
    arguments.replaceInStrings("{users}", usersFile);
    QProcess process;
    process.start(binary_, arguments);
    QVERIFY(process.waitForFinished(replyTimeoutMs));
    QCOMPARE(process.exitCode(), 2);
    const auto errors = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(errors.contains(message), qPrintable(errors));
}

QTEST_GUILESS_MAIN(TestZelBuilddServer)
#include "tst_zel_buildd_server.moc"
