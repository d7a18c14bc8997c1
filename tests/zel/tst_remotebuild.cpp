#include "testfiles.h"
#include "tlscertificate.h"

#include <zelbuild.h>
#include <zelnetworkaccessmanager.h>
#include <zelnetworkrequestbase.h>
#include <zelresponse.h>

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QScriptEngine>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace ZelNameSpace::Internal;

namespace {

QString env(const char* name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

QStringList filesBelow(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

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

private:
    Run zel(const QStringList& arguments, const QString& passwordFile);
    QString serviceUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    // Portal sign-in and service sign-in through the library, as the host does.
    bool signIn(ZelNetworkAccessManager& client);
    QString messageOf(ZelNetworkAccessManager& client, int id, int* status = nullptr);

    QTemporaryDir m_dir;
    TlsCertificate m_tls;
    QProcess m_service;
    QString m_passwordFile;
    QString m_wrongPasswordFile;
    QString m_password;
    QString m_workDir;
    int m_port = 0;
};

void tst_RemoteBuild::initTestCase()
{
    QVERIFY2(!env("ZEL").isEmpty() && !env("ZEL_BUILDD").isEmpty(), "run this test through ctest");
    m_tls = TlsCertificate::generate(m_dir.path());
    QVERIFY(!m_tls.isNull());
    m_password = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_passwordFile = m_dir.filePath(QStringLiteral("password"));
    m_wrongPasswordFile = m_dir.filePath(QStringLiteral("wrong-password"));
    QVERIFY(writeFile(m_passwordFile, m_password.toUtf8() + '\n'));
    QVERIFY(writeFile(m_wrongPasswordFile, "not-" + m_password.toUtf8() + '\n'));

    QProcess hash;
    hash.setStandardInputFile(m_passwordFile);
    hash.start(env("ZEL_BUILDD"), { QStringLiteral("--hash-password"), QStringLiteral("demo") });
    QVERIFY(hash.waitForFinished(30000));
    QCOMPARE(hash.exitCode(), 0);
    const QString users = m_dir.filePath(QStringLiteral("users"));
    QVERIFY(writeFile(users, hash.readAllStandardOutput()));

    m_workDir = m_dir.filePath(QStringLiteral("service/work"));
    QVERIFY(QDir().mkpath(m_workDir));
    const QString portFile = m_dir.filePath(QStringLiteral("port"));
    m_service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_service.start(env("ZEL_BUILDD"),
                    { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--port-file"),
                      portFile, QStringLiteral("--cert"), m_tls.certificatePath,
                      QStringLiteral("--key"), m_tls.keyPath, QStringLiteral("--users"), users,
                      QStringLiteral("--work-dir"), m_workDir });
    QVERIFY(m_service.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(portFile).size() > 0, 20000);
    QFile port(portFile);
    QVERIFY(port.open(QIODevice::ReadOnly));
    m_port = port.readAll().trimmed().toInt();
    QVERIFY(m_port > 0);

    m_tls.trustByDefault();
}

void tst_RemoteBuild::cleanupTestCase()
{
    m_service.terminate();
    if (!m_service.waitForFinished(10000))
        m_service.kill();
}

Run tst_RemoteBuild::zel(const QStringList& arguments, const QString& passwordFile)
{
    QProcess process;
    process.start(env("ZEL"),
                  arguments
                      + QStringList { QStringLiteral("--service"), serviceUrl(),
                                      QStringLiteral("--portal"), serviceUrl() + QStringLiteral("/sso"),
                                      QStringLiteral("--user"), QStringLiteral("demo"),
                                      QStringLiteral("--password-file"), passwordFile,
                                      QStringLiteral("--ca-file"), m_tls.certificatePath });
    Run run;
    if (!process.waitForFinished(600000))
        return run;
    run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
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
    QScriptEngine script;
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

QTEST_GUILESS_MAIN(tst_RemoteBuild)
#include "tst_remotebuild.moc"
