#include "buildservice.h"
#include "testfiles.h"
#include "testserver.h"
#include "tinyproxy.h"
#include "tlscertificate.h"

#include <zelbuild.h>
#include <zelnetworkaccessmanager.h>
#include <zelnetworkrequestbase.h>
#include <zelresponse.h>
#include <zelscript.h>

#include <QDir>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <csignal>

using namespace ZelNameSpace::Internal;

namespace {

QString env(const char* name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

QStringList filesBelow(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

QStringList entriesBelow(const QString& dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next();
    return entries;
}

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;

    QString all() const { return out + err; }
};

// zel as a child process. The test's event loop runs while it does, so a
// TestServer in this process can answer it.
class Zel
{
public:
    explicit Zel(const QStringList& arguments, QProcessEnvironment environment = QProcessEnvironment::systemEnvironment())
    {
        if (environment.contains(QStringLiteral("ZEL_LSAN_OPTIONS")))
            environment.insert(QStringLiteral("LSAN_OPTIONS"), environment.value(QStringLiteral("ZEL_LSAN_OPTIONS")));
        m_process.setProcessEnvironment(environment);
        m_process.start(env("ZEL"), arguments);
    }

    bool waitForOutput(const QString& text, int timeoutMsec = 60000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_out.contains(text) && m_process.state() != QProcess::NotRunning
               && clock.elapsed() < timeoutMsec) {
            QTest::qWait(10);
            m_out += QString::fromUtf8(m_process.readAllStandardOutput());
            m_err += QString::fromUtf8(m_process.readAllStandardError());
        }
        return m_out.contains(text) || m_err.contains(text);
    }

    void interrupt() { ::kill(pid_t(m_process.processId()), SIGINT); }

    Run finish(int timeoutMsec = 600000)
    {
        Run run;
        if (m_process.state() != QProcess::NotRunning) {
            QSignalSpy finished(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
            if (!finished.wait(timeoutMsec)) {
                m_process.kill();
                m_process.waitForFinished();
                return run;
            }
        }
        run.exitCode = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -2;
        run.out = m_out + QString::fromUtf8(m_process.readAllStandardOutput());
        run.err = m_err + QString::fromUtf8(m_process.readAllStandardError());
        return run;
    }

private:
    QProcess m_process;
    QString m_out;
    QString m_err;
};

// The portal sign-in and the build service as zel-buildd answers them,
// faked on a TestServer, so that a row can replace any one answer with a
// hostile one.
class FakeService
{
public:
    using Routes = QMap<QByteArray, TestServer::Handler>;

    explicit FakeService(const TlsCertificate& tls)
    {
        m_server.setTls(tls.certificate, tls.key);
        m_routes.insert("/sso/login", TestServer::replyWith(TestServer::reply(
                                          200, "<input type=\"hidden\" name=\"lt\" value=\"LT-1\">", "text/html",
                                          { { "Set-Cookie", "ZELPORTAL=p; Path=/" } })));
        m_routes.insert("/sso/auth", TestServer::replyWith(TestServer::reply(
                                         302, {}, "text/plain",
                                         { { "Set-Cookie", "ZELSSO=s; Path=/" }, { "Location", "/signin" } })));
        m_routes.insert("/signin", TestServer::replyWith(TestServer::reply(
                                       200, "{\"user\":\"demo\"}", "application/json",
                                       { { "Set-Cookie", "ZELSESSION=x; Path=/" } })));
        m_routes.insert("/properties", json(200, "{\"titles\":{\"os\":{\"linux\":\"Linux\"}},"
                                                 "\"map\":{\"os\":{\"linux\":{\"qt\":{\"5.15\":{}}}}}}"));
        m_server.setHandler([this](const RecordedRequest& request, QTcpSocket* socket) {
            const QByteArray path = request.target.split('?').first();
            if (m_routes.contains(path))
                m_routes.value(path)(request, socket);
            else
                sendAndClose(socket, TestServer::reply(404, "{\"error\":\"not found\"}", "application/json"));
        });
    }

    static TestServer::Handler json(int status, const QByteArray& body)
    {
        return TestServer::replyWith(TestServer::reply(status, body, "application/json"));
    }

    void route(const QByteArray& path, const TestServer::Handler& handler) { m_routes.insert(path, handler); }
    void setHeadersHandler(const TestServer::HeadersHandler& handler) { m_server.setHeadersHandler(handler); }
    QString url() const { return m_server.url(QString()).toString(QUrl::StripTrailingSlash); }
    bool received(const QByteArray& path) const
    {
        for (const RecordedRequest& request : m_server.requests()) {
            if (request.target.split('?').first() == path)
                return true;
        }
        return false;
    }

private:
    TestServer m_server;
    Routes m_routes;
};

// A handler that never stops sending body bytes.
void sendForever(const RecordedRequest&, QTcpSocket* socket)
{
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[");
    auto* pump = new QTimer(socket);
    QObject::connect(pump, &QTimer::timeout, socket, [socket] {
        if (socket->bytesToWrite() < 1024 * 1024)
            socket->write(QByteArray(256 * 1024, ' '));
    });
    pump->start(1);
}

QByteArray statusReply(const QByteArray& status, const QByteArray& log, const QByteArray& binaries = "")
{
    QByteArray escapedLog = QJsonDocument(QJsonObject { { QStringLiteral("l"), QString::fromUtf8(log) } })
                                .toJson(QJsonDocument::Compact);
    escapedLog = escapedLog.mid(5, escapedLog.size() - 6);
    return "{\"project\":\"p1\",\"results\":[{\"status\":\"" + status + "\",\"log\":" + escapedLog
        + ",\"binaries\":[" + binaries + "]}]}";
}

} // namespace

Q_DECLARE_METATYPE(TestServer::Handler)

class tst_RemoteBuild : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void helloBuildRunsAndGreets();
    void wrongPasswordFails();
    void brokenProjectFailsWithCompilerError();
    void escapingArchiveIsRefused();
    void helpListsExitStatusesAsTheReadme();
    void bashCompletion_data();
    void bashCompletion();
    void usageErrors_data();
    void usageErrors();
    void hostileService_data();
    void hostileService();
    void interruptLeavesNothingBehind_data();
    void interruptLeavesNothingBehind();
    void interruptAtPasswordPromptRestoresEcho();
    void settingsFromEnvironmentAndConfigFile();
    void statusAndDownloadAfterZelAndTheServiceStopped();
    void packingTakesHiddenFilesAndLinksLeavesBuildFolders();
    void linkLeadingOutIsNamedBeforeUpload();
    void emptyResultWarnsAndFailsWhenStrict_data();
    void emptyResultWarnsAndFailsWhenStrict();
    void unusableFoldersFailBeforePacking_data();
    void unusableFoldersFailBeforePacking();
    void checkReportsEachPart_data();
    void checkReportsEachPart();

private:
    QStringList signInArguments(const QString& url, const QString& passwordFile) const;
    Run zel(const QStringList& arguments, const QString& passwordFile);
    QString serviceUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    // Portal sign-in and service sign-in through the library, as the host does.
    bool signIn(ZelNetworkAccessManager& client);
    // Stops the service and starts it again on the same work folder (its port
    // changes); empty when it came back.
    QString restartService();
    QString messageOf(ZelNetworkAccessManager& client, int id, int* status = nullptr);

    QTemporaryDir m_dir;
    TlsCertificate m_tls;
    TlsCertificate m_otherTls;
    QTemporaryDir m_otherTlsDir;
    BuildService m_service;
    BuildService::Options m_serviceOptions;
    QString m_passwordFile;
    QString m_wrongPasswordFile;
    QString m_password;
    QString m_workDir;
    int m_port = 0;
};

void tst_RemoteBuild::initTestCase()
{
    QVERIFY2(!env("ZEL").isEmpty() && !env("ZEL_BUILDD").isEmpty(), "run this test through ctest");
    qRegisterMetaType<QProcess::ExitStatus>();
    m_otherTls = TlsCertificate::generate(m_otherTlsDir.path());
    QVERIFY(!m_otherTls.isNull());
    m_password = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_passwordFile = m_dir.filePath(QStringLiteral("password"));
    m_wrongPasswordFile = m_dir.filePath(QStringLiteral("wrong-password"));
    QVERIFY(writeFile(m_passwordFile, m_password.toUtf8() + '\n'));
    QVERIFY(writeFile(m_wrongPasswordFile, "not-" + m_password.toUtf8() + '\n'));

    m_serviceOptions.accounts = { { "demo", m_password.toUtf8() } };
    m_serviceOptions.https = true;
    const QString failure = m_service.start(m_serviceOptions);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    m_tls = m_service.certificate();
    m_port = m_service.port();
    m_workDir = m_service.workFolder();
    m_tls.trustByDefault();
}

QString tst_RemoteBuild::restartService()
{
    if (m_service.stop() != 0)
        return QStringLiteral("zel-buildd did not stop cleanly: ") + QString::fromUtf8(m_service.errors());
    BuildService::Options options = m_serviceOptions;
    options.workFolder = m_workDir;
    const QString failure = m_service.start(options);
    m_port = m_service.port();
    return failure;
}

void tst_RemoteBuild::cleanupTestCase()
{
    m_service.stop();
}

QStringList tst_RemoteBuild::signInArguments(const QString& url, const QString& passwordFile) const
{
    QStringList arguments { QStringLiteral("--service"), url, QStringLiteral("--portal"), url + QStringLiteral("/sso"),
                            QStringLiteral("--user"), QStringLiteral("demo"), QStringLiteral("--ca-file"),
                            m_tls.certificatePath };
    if (!passwordFile.isEmpty())
        arguments << QStringLiteral("--password-file") << passwordFile;
    return arguments;
}

Run tst_RemoteBuild::zel(const QStringList& arguments, const QString& passwordFile)
{
    return Zel(arguments + signInArguments(serviceUrl(), passwordFile)).finish();
}

void tst_RemoteBuild::helloBuildRunsAndGreets()
{
    const QString builds = m_dir.filePath(QStringLiteral("builds"));
    const Run run = zel({ QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                          QStringLiteral("--builds"), builds },
                        m_passwordFile);
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    const QStringList archives = QDir(builds).entryList({ QStringLiteral("hello-*.zip") });
    QCOMPARE(archives.size(), 1);
    QCOMPARE(QDir(builds).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), archives);

    const QString unpacked = m_dir.filePath(QStringLiteral("hello"));
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), { QStringLiteral("-q"), QStringLiteral("-o"),
                                           QDir(builds).filePath(archives.first()),
                                           QStringLiteral("-d"), unpacked });
    QVERIFY(unzip.waitForFinished(60000));
    QCOMPARE(unzip.exitCode(), 0);
    QProcess hello;
    hello.start(unpacked + QStringLiteral("/bin/hello"), QStringList());
    QVERIFY(hello.waitForFinished(30000));
    QCOMPARE(hello.exitCode(), 0);
    QVERIFY(hello.readAllStandardOutput().startsWith("Hello from a remote build"));
}

void tst_RemoteBuild::wrongPasswordFails()
{
    const Run run = zel({ QStringLiteral("targets") }, m_wrongPasswordFile);
    QCOMPARE(run.exitCode, 5);
    QVERIFY2(run.err.contains(QStringLiteral("wrong user name or password")), qPrintable(run.err));
    QVERIFY(!run.err.contains(m_password) && !run.out.contains(m_password));
}

void tst_RemoteBuild::brokenProjectFailsWithCompilerError()
{
    const Run run = zel({ QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/broken"),
                          QStringLiteral("--builds"), m_dir.filePath(QStringLiteral("broken-builds")) },
                        m_passwordFile);
    QCOMPARE(run.exitCode, 6);
    QVERIFY2(run.err.contains(QStringLiteral(" failed")), qPrintable(run.err));
    QVERIFY2(run.err.contains(QStringLiteral("undeclared_name_in_broken_example")), qPrintable(run.err));
}

QString tst_RemoteBuild::messageOf(ZelNetworkAccessManager& client, int id, int* status)
{
    QString message;
    ZelNetworkRequestBase* request = client.requestById(id);
    QSignalSpy finished(request, &ZelNetworkRequestBase::finished);
    connect(request, &ZelNetworkRequestBase::finished, this, [&] {
        message = request->response()->message();
        if (status)
            *status = request->response()->m_code;
    });
    finished.wait(30000);
    return message;
}

bool tst_RemoteBuild::signIn(ZelNetworkAccessManager& client)
{
    ZelScriptEngine script;
    client.ssoFormTalvor(1, serviceUrl() + QStringLiteral("/sso/login"));
    const QStringList form = script.evaluate(messageOf(client, 1)).toString().split(QStringLiteral(":::"));
    const QString auth = serviceUrl() + QStringLiteral("/sso/auth?lt=") + form.value(0)
        + QStringLiteral("&username=demo&password=")
        + QString::fromLatin1(QUrl::toPercentEncoding(m_password));
    client.ssoAuthTalvor(2, auth, form.value(1).section(QLatin1Char(';'), 0, 0));
    const QStringList redirect = script.evaluate(messageOf(client, 2)).toString().split(QStringLiteral(":::"));
    if (redirect.value(0) != QLatin1String("1"))
        return false;
    client.signIn(3, serviceUrl() + QStringLiteral("/signin"), redirect.value(1).section(QLatin1Char(';'), 0, 0));
    int status = 0;
    messageOf(client, 3, &status);
    return status == 200 && !client.m_sessionCookie.isEmpty();
}

// Entry names are the client's paths; one that climbs out with ".." must
// make the service refuse the archive and write nothing outside its work folder.
void tst_RemoteBuild::escapingArchiveIsRefused()
{
    ZelNetworkAccessManager client(nullptr);
    QVERIFY(signIn(client));

    const QString project = m_dir.filePath(QStringLiteral("escape/project"));
    const QString escaping = project + QStringLiteral("/../../escaped-by-archive.txt");
    QVERIFY(writeFile(project + QStringLiteral("/CMakeLists.txt"), "project(e NONE)\n"));
    QVERIFY(writeFile(escaping, "outside\n"));
    const QString serviceDir = QFileInfo(m_workDir).absolutePath();
    const QStringList before = filesBelow(serviceDir);

    ZelBuild build(serviceUrl() + QStringLiteral("/upload?pSet[os]=linux&pSet[qt]=5.15"), nullptr);
    QSignalSpy packed(&build, &ZelBuild::processFinished);
    build.startProcess(m_dir.filePath(QStringLiteral("escape")), QStringLiteral("escape"),
                       { project + QStringLiteral("/CMakeLists.txt"), escaping });
    QVERIFY(packed.wait(30000));
    client.sendZipToRemoteCompiler(4, packed.at(0).at(0).toString(), packed.at(0).at(1).toString());
    int status = 0;
    const QString reply = messageOf(client, 4, &status);
    QString projectId;
    QString log;
    QString buildStatus;
    client.parsePostFileReply(reply, projectId, log, buildStatus);
    QCOMPARE(status, 400);
    QCOMPARE(buildStatus, QStringLiteral("refused"));
    QVERIFY(projectId.isEmpty());

    const QStringList outside = filesBelow(serviceDir).filter(QStringLiteral("escaped-by-archive"));
    QVERIFY2(outside.isEmpty(), qPrintable(outside.join(QLatin1Char(' '))));
    for (const QString& file : filesBelow(serviceDir)) {
        if (!before.contains(file))
            QVERIFY2(file.startsWith(m_workDir + QLatin1Char('/')), qPrintable(file));
    }
}

// The README's table of exit statuses says what zel --help says.
void tst_RemoteBuild::helpListsExitStatusesAsTheReadme()
{
    const Run help = Zel({ QStringLiteral("--help") }).finish(60000);
    QCOMPARE(help.exitCode, 0);
    static const QRegularExpression helpRow(QStringLiteral("^  (\\d+) +(.+)$"), QRegularExpression::MultilineOption);
    QStringList fromHelp;
    for (auto it = helpRow.globalMatch(help.out.mid(help.out.indexOf(QStringLiteral("Exit statuses:")))); it.hasNext();) {
        const QRegularExpressionMatch row = it.next();
        fromHelp << row.captured(1) + QLatin1Char(' ') + row.captured(2);
    }
    QFile readme(env("ZEL_README"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    static const QRegularExpression readmeRow(QStringLiteral("^\\| (\\d+) \\| (.+) \\|$"), QRegularExpression::MultilineOption);
    QStringList fromReadme;
    for (auto it = readmeRow.globalMatch(QString::fromUtf8(readme.readAll())); it.hasNext();) {
        const QRegularExpressionMatch row = it.next();
        fromReadme << row.captured(1) + QLatin1Char(' ') + row.captured(2).remove(QLatin1Char('`'));
    }
    QVERIFY(fromHelp.size() >= 10);
    QCOMPARE(fromReadme, fromHelp);

    const Run buildHelp = Zel({ QStringLiteral("build"), QStringLiteral("--help") }).finish(60000);
    QCOMPARE(buildHelp.exitCode, 0);
    QVERIFY2(buildHelp.out.contains(QStringLiteral("Examples:")) && buildHelp.out.contains(QStringLiteral("(default: 60)")),
             qPrintable(buildHelp.out));
    const Run version = Zel({ QStringLiteral("--version") }).finish(60000);
    QCOMPARE(version.exitCode, 0);
    QVERIFY2(version.out.startsWith(QStringLiteral("zel ")), qPrintable(version.out));
}

void tst_RemoteBuild::bashCompletion_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("offered");

    QTest::addRow("command") << QStringList { QStringLiteral("b") } << QStringLiteral("build");
    QTest::addRow("commands after an option's value")
        << QStringList { QStringLiteral("--user"), QStringLiteral("demo"), QString() }
        << QStringLiteral("targets build check status download config");
    QTest::addRow("options") << QStringList { QStringLiteral("build"), QStringLiteral("--js") }
                             << QStringLiteral("--json --json-events");
    QTest::addRow("proxy kinds") << QStringList { QStringLiteral("--proxy"), QString() } << QStringLiteral("none system");
}

// The installed completion, sourced by plain bash.
void tst_RemoteBuild::bashCompletion()
{
    QFETCH(QStringList, words);
    QFETCH(QString, offered);
    QStringList quoted { QStringLiteral("zel") };
    for (const QString& word : words)
        quoted << QLatin1Char('\'') + word + QLatin1Char('\'');
    QProcess bash;
    bash.start(QStringLiteral("bash"),
               { QStringLiteral("-c"), QStringLiteral("source \"$1\"; COMP_WORDS=(%1); COMP_CWORD=%2; _zel; "
                                                      "echo \"${COMPREPLY[*]}\"")
                                           .arg(quoted.join(QLatin1Char(' ')))
                                           .arg(words.size()),
                 QStringLiteral("bash"), env("ZEL_COMPLETION") });
    QVERIFY(bash.waitForFinished(30000));
    QCOMPARE(QString::fromUtf8(bash.readAllStandardOutput()).trimmed(), offered);
}

void tst_RemoteBuild::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("says");

    QTest::addRow("no command") << QStringList() << QStringLiteral("no command given");
    QTest::addRow("unknown command") << QStringList { QStringLiteral("bulid") } << QStringLiteral("unknown command 'bulid'");
    QTest::addRow("argument too many") << QStringList { QStringLiteral("targets"), QStringLiteral("extra") }
                                       << QStringLiteral("targets takes no argument, not 'extra'");
    QTest::addRow("status without id") << QStringList { QStringLiteral("status") } << QStringLiteral("status needs ID");
    QTest::addRow("timeout not a number")
        << QStringList { QStringLiteral("targets"), QStringLiteral("--timeout"), QStringLiteral("abc") }
        << QStringLiteral("--timeout wants a whole number");
    QTest::addRow("build timeout not a number")
        << QStringList { QStringLiteral("build"), QStringLiteral("."), QStringLiteral("--build-timeout"), QStringLiteral("x") }
        << QStringLiteral("--build-timeout wants a whole number");
    QTest::addRow("unknown option") << QStringList { QStringLiteral("targets"), QStringLiteral("--bogus") }
                                    << QStringLiteral("bogus");
    QTest::addRow("portal in clear")
        << QStringList { QStringLiteral("targets"), QStringLiteral("--portal"), QStringLiteral("http://portal.invalid/sso") }
        << QStringLiteral("not https");
}

void tst_RemoteBuild::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, says);
    const bool needsUser = !arguments.isEmpty() && !arguments.contains(QStringLiteral("bulid"));
    const Run run = Zel(arguments + (needsUser ? QStringList { QStringLiteral("--user"), QStringLiteral("demo"),
                                                               QStringLiteral("--password-file"), m_passwordFile }
                                               : QStringList()))
                        .finish(60000);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(says), qPrintable(run.err));
}

void tst_RemoteBuild::hostileService_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<TestServer::Handler>("handler");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");

    const QStringList targets { QStringLiteral("targets") };
    const QStringList status { QStringLiteral("status"), QStringLiteral("p1") };
    QTest::addRow("script in a JSON reply is not run")
        << QByteArray("/properties") << FakeService::json(200, "(function(){while(true){}})()") << targets
        << 9 << QStringLiteral("no JSON object");
    QTest::addRow("endless reply is cut off") << QByteArray("/properties") << TestServer::Handler(sendForever)
                                              << targets << 9 << QStringLiteral("more than 16.0 MiB");
    QTest::addRow("stalled reply names the stall")
        << QByteArray("/properties") << TestServer::replyAndStall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{")
        << (targets + QStringList { QStringLiteral("--timeout"), QStringLiteral("1") }) << 3
        << QStringLiteral("no progress for 1 s");
    QTest::addRow("file location is not followed")
        << QByteArray("/sso/auth")
        << TestServer::replyWith(TestServer::reply(302, {}, "text/plain",
                                                   { { "Set-Cookie", "ZELSSO=s" }, { "Location", "file:///etc/passwd" } }))
        << targets << 9 << QStringLiteral("zel does not follow it");
    QTest::addRow("lost session says why")
        << QByteArray("/status") << FakeService::json(401, "{\"error\":\"not signed in\"}") << status << 5
        << QStringLiteral("HTTP 401: not signed in");
    QTest::addRow("unknown project says why")
        << QByteArray("/status") << FakeService::json(404, "{\"error\":\"unknown project\"}") << status << 9
        << QStringLiteral("HTTP 404: unknown project");
    QTest::addRow("escape codes are not shown")
        << QByteArray("/status")
        << FakeService::json(200, statusReply("finished", "\x1b]0;owned\x07\x1b[2Jstep one\n"))
        << status << 0 << QStringLiteral("step one");
    QTest::addRow("UTF-8 log reads as UTF-8")
        << QByteArray("/status")
        << FakeService::json(200, statusReply("failed", "gr\xc3\xbc\xc3\x9f" "e.cpp: In function \xe2\x80\x98int main()\xe2\x80\x99\n"))
        << status << 6 << QStringLiteral("grüße.cpp: In function ‘int main()’");
    const QStringList download { QStringLiteral("download"), QStringLiteral("p1") };
    QTest::addRow("dot name is refused")
        << QByteArray("/download")
        << TestServer::replyWith(TestServer::reply(200, "export EVIL=1\n", "application/octet-stream",
                                                   { { "content-disposition", "attachment; filename=\".bashrc\"" } }))
        << download << 8 << QStringLiteral("named the download '.bashrc'");
    QTest::addRow("name with escape codes is refused")
        << QByteArray("/download")
        << TestServer::replyWith(TestServer::reply(200, "zip", "application/octet-stream",
                                                   { { "content-disposition", "attachment; filename=\"a\x1b[2Jb.zip\"" } }))
        << download << 8 << QStringLiteral("named the download 'a[2Jb.zip'");
    QTest::addRow("untrusted certificate points to --ca-file")
        << QByteArray("/properties") << FakeService::json(200, "{}")
        << (targets + QStringList { QStringLiteral("--ca-file"), QStringLiteral("{other-ca}") }) << 4
        << QStringLiteral("pass that with --ca-file FILE");
    QTest::addRow("portal with a trailing slash")
        << QByteArray("/properties") << FakeService::json(200, "{\"titles\":{\"os\":{\"linux\":\"Linux\"}},"
                                                           "\"map\":{\"os\":{\"linux\":{\"qt\":{\"5.15\":{}}}}}}")
        << (targets + QStringList { QStringLiteral("--portal"), QStringLiteral("{url}/sso/") }) << 0
        << QStringLiteral("pSet[os]=linux");
    QTest::addRow("upload over the limit gives the reason")
        << QByteArray("/upload") << FakeService::json(413, "{\"error\":\"the archive is larger than the upload limit\"}")
        << QStringList { QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello") } << 6
        << QStringLiteral("HTTP 413: the archive is larger than the upload limit");
}

// A service that answers with something hostile or broken: zel ends with
// the row's status and says why, shows no control character, and runs no
// script it was sent.
void tst_RemoteBuild::hostileService()
{
    QFETCH(QByteArray, path);
    QFETCH(TestServer::Handler, handler);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, says);

    FakeService service(m_tls);
    if (path == "/download")
        service.route("/status", FakeService::json(200, statusReply("finished", "", "\"result.zip\"")));
    service.route(path, handler);
    arguments.replaceInStrings(QStringLiteral("{url}"), service.url());
    arguments.replaceInStrings(QStringLiteral("{other-ca}"), m_otherTls.certificatePath);
    const QString builds = m_dir.filePath(QStringLiteral("hostile-builds"));
    // The row's options come last, so that they win over the defaults.
    const Run run = Zel(signInArguments(service.url(), m_passwordFile)
                        + QStringList { QStringLiteral("--builds"), builds } + arguments)
                        .finish(60000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(run.all().contains(says), qPrintable(run.all()));
    QVERIFY2(!run.all().contains(QLatin1Char('\x1b')) && !run.all().contains(QLatin1Char('\x07')),
             qPrintable(run.all()));
    const QStringList kept = QDir(builds).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QVERIFY2(kept.isEmpty(), qPrintable(kept.join(QLatin1Char(' '))));
}

void tst_RemoteBuild::interruptLeavesNothingBehind_data()
{
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("waitFor");
    QTest::addRow("password prompt") << QStringLiteral("password") << QStringLiteral("\"step\":\"password\"");
    QTest::addRow("packing") << QStringLiteral("pack") << QStringLiteral("\"step\":\"pack\"");
    QTest::addRow("upload") << QStringLiteral("upload") << QStringLiteral("\"step\":\"upload\"");
    QTest::addRow("build") << QStringLiteral("build") << QStringLiteral("\"step\":\"build\"");
    QTest::addRow("download") << QStringLiteral("download") << QStringLiteral("\"step\":\"download\"");
}

// Ctrl-C in each phase: exit 130, no scratch file left in TMPDIR nor in the
// builds folder, and the project id when the service already has one.
void tst_RemoteBuild::interruptLeavesNothingBehind()
{
    QFETCH(QString, phase);
    QFETCH(QString, waitFor);

    QTemporaryDir tmp(m_dir.filePath(QStringLiteral("tmp-XXXXXX")));
    QTemporaryDir builds(m_dir.filePath(QStringLiteral("builds-XXXXXX")));
    QTemporaryDir project(m_dir.filePath(QStringLiteral("big-XXXXXX")));
    QVERIFY(writeFile(project.filePath(QStringLiteral("CMakeLists.txt")), "project(big NONE)\n"));
    if (phase == QLatin1String("pack") || phase == QLatin1String("upload")) {
        // Incompressible and large, so that packing and uploading take a while.
        QFile random(QStringLiteral("/dev/urandom"));
        QVERIFY(random.open(QIODevice::ReadOnly));
        for (int i = 0; i < 48; ++i)
            QVERIFY(writeFile(project.filePath(QStringLiteral("data/%1.bin").arg(i)), random.read(1024 * 1024)));
    }

    FakeService service(m_tls);
    // The upload or the download is taken and never answered; the build
    // never ends unless the download is what the row stops.
    service.setHeadersHandler([phase](const RecordedRequest& request, QTcpSocket* socket) {
        if (phase == QLatin1String("download") && request.target.startsWith("/download")) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n"
                          "content-disposition: attachment; filename=\"result.zip\"\r\n\r\npartial");
            return true;
        }
        return phase == QLatin1String("upload") && request.target.startsWith("/upload");
    });
    service.route("/upload", FakeService::json(200, statusReply("queued", "")));
    service.route("/status", FakeService::json(200, phase == QLatin1String("download")
                                                        ? statusReply("finished", "", "\"result.zip\"")
                                                        : statusReply("building", "compiling\n")));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), tmp.path());
    Zel zel(QStringList { QStringLiteral("build"), project.path(), QStringLiteral("--json-events"),
                          QStringLiteral("--builds"), builds.path() }
                + signInArguments(service.url(), phase == QLatin1String("password") ? QString() : m_passwordFile),
            environment);
    QVERIFY(zel.waitForOutput(waitFor));
    if (phase == QLatin1String("upload") || phase == QLatin1String("download"))
        QTRY_VERIFY_WITH_TIMEOUT(service.received("/" + phase.toLatin1()), 30000);
    zel.interrupt();
    const Run run = zel.finish(60000);
    QVERIFY2(run.exitCode == 130, qPrintable(QString::number(run.exitCode) + run.all()));
    QVERIFY2(entriesBelow(tmp.path()).isEmpty(), qPrintable(entriesBelow(tmp.path()).join(QLatin1Char(' '))));
    QVERIFY2(entriesBelow(builds.path()).isEmpty(), qPrintable(entriesBelow(builds.path()).join(QLatin1Char(' '))));
    if (phase == QLatin1String("build"))
        QVERIFY2(run.err.contains(QStringLiteral("zel status p1")), qPrintable(run.err));
}

// On a terminal the prompt turns echo off; Ctrl-C there turns it back on.
// script(1) gives zel a terminal; the shell around it reports the echo
// setting afterwards.
void tst_RemoteBuild::interruptAtPasswordPromptRestoresEcho()
{
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("script(1) is not installed");
    FakeService service(m_tls);
    QStringList zel { env("ZEL"), QStringLiteral("targets") };
    zel += signInArguments(service.url(), QString());
    for (QString& argument : zel)
        argument = QLatin1Char('\'') + argument + QLatin1Char('\'');
    const QString shell = m_dir.filePath(QStringLiteral("prompt.sh"));
    QVERIFY(writeFile(shell, "trap '' INT\n" + zel.join(QLatin1Char(' ')).toUtf8() + "\necho \"rc=$?\"\nstty -a\n"));
    QProcess terminal;
    terminal.start(script, { QStringLiteral("-qec"), QStringLiteral("sh ") + shell, QStringLiteral("/dev/null") });
    QString out;
    QTRY_VERIFY_WITH_TIMEOUT((out += QString::fromUtf8(terminal.readAllStandardOutput())).contains(QStringLiteral("Password for demo:")), 30000);
    terminal.write("\x03");
    QSignalSpy finished(&terminal, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    QVERIFY(finished.wait(30000));
    out += QString::fromUtf8(terminal.readAllStandardOutput());
    QVERIFY2(out.contains(QStringLiteral("rc=130")), qPrintable(out));
    static const QRegularExpression echoOn(QStringLiteral("(^|\\s)echo(\\s|$)"));
    QVERIFY2(out.contains(echoOn), qPrintable(out));
}

// --service, --user and --password-file from ZEL_* variables, then from
// zel.conf; the portal defaults to the service URL + /sso.
void tst_RemoteBuild::settingsFromEnvironmentAndConfigFile()
{
    QTemporaryDir home(m_dir.filePath(QStringLiteral("config-XXXXXX")));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    environment.insert(QStringLiteral("ZEL_SERVICE"), serviceUrl() + QLatin1Char('/'));
    environment.insert(QStringLiteral("ZEL_USER"), QStringLiteral("demo"));
    environment.insert(QStringLiteral("ZEL_PASSWORD_FILE"), m_passwordFile);
    environment.insert(QStringLiteral("ZEL_CA_FILE"), m_tls.certificatePath);
    const Run fromEnvironment = Zel({ QStringLiteral("targets") }, environment).finish(60000);
    QVERIFY2(fromEnvironment.exitCode == 0, qPrintable(fromEnvironment.all()));
    QVERIFY(fromEnvironment.out.contains(QStringLiteral("pSet[os]=")));

    const QString configFile = home.filePath(QStringLiteral("zel.conf"));
    QVERIFY(writeFile(configFile, "service=" + serviceUrl().toUtf8() + "\nuser=demo\npassword-file="
                                      + m_passwordFile.toUtf8() + "\nca-file=" + m_tls.certificatePath.toUtf8() + "\n"));
    for (const char* name : { "ZEL_SERVICE", "ZEL_USER", "ZEL_PASSWORD_FILE", "ZEL_CA_FILE" })
        environment.remove(QLatin1String(name));
    const Run fromFile = Zel({ QStringLiteral("targets") }, environment).finish(60000);
    QVERIFY2(fromFile.exitCode == 0, qPrintable(fromFile.all()));

    environment.insert(QStringLiteral("ZEL_USER"), QStringLiteral("someone"));
    const Run config = Zel({ QStringLiteral("config") }, environment).finish(60000);
    QCOMPARE(config.exitCode, 0);
    QVERIFY2(config.out.contains(QStringLiteral("service = %1 (%2)").arg(serviceUrl(), configFile)), qPrintable(config.out));
    QVERIFY2(config.out.contains(QStringLiteral("portal = %1/sso (default)").arg(serviceUrl())), qPrintable(config.out));
    QVERIFY2(config.out.contains(QStringLiteral("user = someone (ZEL_USER)")), qPrintable(config.out));
}

// A build's id leads back to it from a later zel: status and download,
// with the download never overwriting an earlier one unless --force. The
// build itself reports as JSON events, one object a line.
void tst_RemoteBuild::statusAndDownloadAfterZelAndTheServiceStopped()
{
    const QString builds = m_dir.filePath(QStringLiteral("later-builds"));
    const Run build = zel({ QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                            QStringLiteral("--builds"), builds, QStringLiteral("--json-events") },
                          m_passwordFile);
    QVERIFY2(build.exitCode == 0, qPrintable(build.all()));
    QString projectId;
    QStringList steps;
    for (const QString& line : build.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QJsonParseError error {};
        const QJsonObject event = QJsonDocument::fromJson(line.toUtf8(), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(line));
        if (event.value(QStringLiteral("event")) == QLatin1String("step"))
            steps << event.value(QStringLiteral("step")).toString();
        if (event.value(QStringLiteral("event")) == QLatin1String("result"))
            projectId = event.value(QStringLiteral("project")).toString();
    }
    QCOMPARE(steps, QStringList({ QStringLiteral("sign-in"), QStringLiteral("targets"), QStringLiteral("pack"),
                                  QStringLiteral("upload"), QStringLiteral("build"), QStringLiteral("download") }));
    QVERIFY(!projectId.isEmpty());

    const Run status = zel({ QStringLiteral("status"), projectId }, m_passwordFile);
    QVERIFY2(status.exitCode == 0, qPrintable(status.all()));
    QVERIFY2(status.out.contains(QStringLiteral("build %1: finished").arg(projectId)), qPrintable(status.out));

    const QStringList download { QStringLiteral("download"), projectId, QStringLiteral("--builds"), builds };
    QCOMPARE(zel(download, m_passwordFile).exitCode, 0);
    QCOMPARE(zel(download + QStringList { QStringLiteral("--force") }, m_passwordFile).exitCode, 0);

    // The service keeps its projects across a restart too.
    const QString restarted = restartService();
    QVERIFY2(restarted.isEmpty(), qPrintable(restarted));
    const Run statusLater = zel({ QStringLiteral("status"), projectId }, m_passwordFile);
    QVERIFY2(statusLater.exitCode == 0, qPrintable(statusLater.all()));
    QVERIFY2(statusLater.out.contains(QStringLiteral("build %1: finished").arg(projectId)),
             qPrintable(statusLater.out));
    QCOMPARE(zel(download + QStringList { QStringLiteral("--force") }, m_passwordFile).exitCode, 0);
    QStringList saved = QDir(builds).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(saved, QStringList({ QStringLiteral("hello-linux (2).zip"), QStringLiteral("hello-linux.zip") }));
}

// Hidden files and files reached through a link inside the project are
// packed; .git, an in-source build folder, the builds folder and --exclude
// matches are not.
void tst_RemoteBuild::packingTakesHiddenFilesAndLinksLeavesBuildFolders()
{
    const QString project = m_dir.filePath(QStringLiteral("packing"));
    QVERIFY(writeFile(project + QStringLiteral("/CMakeLists.txt"),
                      "cmake_minimum_required(VERSION 3.16)\nproject(packing NONE)\n"
                      "file(READ ${CMAKE_SOURCE_DIR}/.greeting.h greeting)\n"
                      "file(READ ${CMAKE_SOURCE_DIR}/linked.txt linked)\n"
                      "foreach(unwanted build/CMakeCache.txt .git/config notes.log results/old.zip)\n"
                      "  if(EXISTS ${CMAKE_SOURCE_DIR}/${unwanted})\n"
                      "    message(FATAL_ERROR \"${unwanted} was packed\")\n"
                      "  endif()\n"
                      "endforeach()\n"
                      "install(FILES .greeting.h linked.txt DESTINATION share)\n"));
    QVERIFY(writeFile(project + QStringLiteral("/.greeting.h"), "#define GREETING 1\n"));
    QVERIFY(writeFile(project + QStringLiteral("/real/target.txt"), "linked\n"));
    QVERIFY(QFile::link(QStringLiteral("real/target.txt"), project + QStringLiteral("/linked.txt")));
    QVERIFY(writeFile(project + QStringLiteral("/build/CMakeCache.txt"), "in-source build\n"));
    QVERIFY(writeFile(project + QStringLiteral("/.git/config"), "[core]\n"));
    QVERIFY(writeFile(project + QStringLiteral("/notes.log"), "excluded\n"));
    QVERIFY(writeFile(project + QStringLiteral("/results/old.zip"), "an earlier result\n"));

    const Run run = zel({ QStringLiteral("build"), project, QStringLiteral("--exclude"), QStringLiteral("*.log"),
                          QStringLiteral("--builds"), project + QStringLiteral("/results") },
                        m_passwordFile);
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
    QVERIFY2(run.out.contains(QStringLiteral("packing 4 files of packing")), qPrintable(run.out));
}

void tst_RemoteBuild::linkLeadingOutIsNamedBeforeUpload()
{
    const QString project = m_dir.filePath(QStringLiteral("leaking"));
    QVERIFY(writeFile(project + QStringLiteral("/CMakeLists.txt"), "project(leaking NONE)\n"));
    QVERIFY(QFile::link(m_passwordFile, project + QStringLiteral("/secret.txt")));
    FakeService service(m_tls);
    const Run run = Zel(QStringList { QStringLiteral("build"), project } + signInArguments(service.url(), m_passwordFile))
                        .finish(60000);
    QCOMPARE(run.exitCode, 7);
    QVERIFY2(run.err.contains(QStringLiteral("secret.txt")), qPrintable(run.err));
    QVERIFY(!service.received("/sso/login") && !service.received("/upload"));
}

void tst_RemoteBuild::emptyResultWarnsAndFailsWhenStrict_data()
{
    QTest::addColumn<bool>("strict");
    QTest::addRow("warns") << false;
    QTest::addRow("fails with --strict") << true;
}

void tst_RemoteBuild::emptyResultWarnsAndFailsWhenStrict()
{
    QFETCH(bool, strict);
    const QString project = m_dir.filePath(QStringLiteral("installs-nothing"));
    QVERIFY(writeFile(project + QStringLiteral("/CMakeLists.txt"),
                      "cmake_minimum_required(VERSION 3.16)\nproject(nothing NONE)\n"));
    QStringList arguments { QStringLiteral("build"), project, QStringLiteral("--force"), QStringLiteral("--builds"),
                            m_dir.filePath(QStringLiteral("empty-builds")) };
    if (strict)
        arguments << QStringLiteral("--strict");
    const Run run = zel(arguments, m_passwordFile);
    QVERIFY2(run.exitCode == (strict ? 6 : 0), qPrintable(run.all()));
    QVERIFY2(run.out.contains(QStringLiteral("holds no files")), qPrintable(run.out));
}

void tst_RemoteBuild::unusableFoldersFailBeforePacking_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("builds");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");

    const QString file = m_dir.filePath(QStringLiteral("a-file"));
    QTest::addRow("TMPDIR missing") << QStringLiteral("TMPDIR") << m_dir.filePath(QStringLiteral("no/such/tmp"))
                                    << m_dir.filePath(QStringLiteral("tmpdir-builds")) << 7
                                    << QStringLiteral("point TMPDIR at a writable folder");
    QTest::addRow("builds folder below a file") << QString() << QString() << file + QStringLiteral("/builds") << 8
                                                << QStringLiteral("cannot create the builds folder");
}

void tst_RemoteBuild::unusableFoldersFailBeforePacking()
{
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QString, builds);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("a-file")), "a file\n"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!variable.isEmpty())
        environment.insert(variable, value);
    FakeService service(m_tls);
    const Run run = Zel(QStringList { QStringLiteral("build"), env("ZEL_EXAMPLES") + QStringLiteral("/hello"),
                                      QStringLiteral("--builds"), builds }
                            + signInArguments(service.url(), m_passwordFile),
                        environment)
                        .finish(60000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.all()));
    QVERIFY2(run.err.contains(says), qPrintable(run.err));
    QVERIFY(!service.received("/sso/login"));
    QVERIFY(!QFile::exists(QStringLiteral("/hello.zip")));
}

void tst_RemoteBuild::checkReportsEachPart_data()
{
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QString>("proxyPassword");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");

    QTest::addRow("all passed") << QStringLiteral("none") << QString() << 0
                                << QStringLiteral("tls: passed (https to 127.0.0.1");
    QTest::addRow("nothing listens at the proxy")
        << QStringLiteral("127.0.0.1:%1").arg(TestServer::refusingUrl().port()) << QString() << 3
        << QStringLiteral("proxy: failed");
    QTest::addRow("proxy refuses the password") << QStringLiteral("tinyproxy") << QStringLiteral("wrong") << 3
                                                << QStringLiteral("refused the credentials");
}

void tst_RemoteBuild::checkReportsEachPart()
{
    QFETCH(QString, proxy);
    QFETCH(QString, proxyPassword);
    QFETCH(int, exitCode);
    QFETCH(QString, says);

    TinyProxy tinyproxy({ quint16(m_port), QStringLiteral("zel"), QStringLiteral("right") });
    QStringList arguments { QStringLiteral("check"), QStringLiteral("--proxy"), proxy };
    if (proxy == QLatin1String("tinyproxy")) {
        QVERIFY2(tinyproxy.start(), qPrintable(tinyproxy.errorString()));
        const QString passwordFile = m_dir.filePath(QStringLiteral("proxy-password"));
        QVERIFY(writeFile(passwordFile, proxyPassword.toUtf8() + '\n'));
        arguments = QStringList { QStringLiteral("check"), QStringLiteral("--proxy"),
                                  QStringLiteral("127.0.0.1:%1").arg(tinyproxy.port()), QStringLiteral("--proxy-user"),
                                  QStringLiteral("zel"), QStringLiteral("--proxy-password-file"), passwordFile };
    }
    const Run run = zel(arguments, m_passwordFile);
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.all()));
    QVERIFY2(run.all().contains(says), qPrintable(run.all()));
    QVERIFY2(run.out.contains(QStringLiteral("sign-in: passed")), qPrintable(run.out));
}

QTEST_GUILESS_MAIN(tst_RemoteBuild)
#include "tst_remotebuild.moc"
