// What an administrator does with a running zel-buildd: the user commands and their edits of
// the users file, and the reload (SIGHUP) that applies them without ending builds.

#include "buildservice.h"
#include "exitcode.h"
#include "testfiles.h"
#include "zipfixture.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const ServiceAccount alice { "alice", "alice's password" };
const ServiceAccount bob { "bob", "bob's password" };
constexpr int commandTimeoutMs = 30000;
constexpr int buildTimeoutMs = 60000;
// The lowest count the service takes: the commands' hashing stays quick.
const QStringList quickHash { "--iterations", "100000" };

struct CommandRun
{
    int exitCode = -1;
    QString output;
    QString errors;
};

CommandRun runZelBuildd(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(BuildService::binary(), arguments);
    process.write(input);
    process.closeWriteChannel();
    CommandRun run;
    if (!process.waitForFinished(commandTimeoutMs))
        return run;
    run.exitCode = process.exitCode();
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// The `user list` line of `user`, blanks squeezed: "carol no 0.0 MiB 0".
QString listed(const QString& usersFile, const QString& user)
{
    const auto run = runZelBuildd({ "--users", usersFile, "user", "list" });
    for (const auto& line : run.output.split('\n')) {
        const auto fields = line.simplified();
        if (fields.startsWith(user + ' '))
            return fields;
    }
    return {};
}

// Targets whose build is quick and leaves one file.
QString writeQuickTargets(const QString& folder)
{
    const auto path = folder + "/targets.json";
    return writeFile(path,
               R"({"targets":[{"os":"linux","qt":["5.15"],"configure":["true"],"build":["true"],)"
               R"("install":["sh","-c","echo built > {stage}/result"]}]})")
        ? path
        : QString();
}

} // namespace

class TestZelBuilddAdmin : public QObject
{
    Q_OBJECT

private slots:
    void userCommandsEditTheUsersFile();
    void userCommandRefusals_data();
    void userCommandRefusals();
    void userAddsAtOnceAllLand();
    void reloadKeepsBuildsAndAppliesChanges();
    void reloadKeepsWhatCannotBeRead();
    void reloadPresentsANewCertificate();
    void secondServiceOnOneWorkFolderIsRefused();
    void backupWhileRunningRestoresTheProjects();
    void metricsCountBuildsAndHoldNoSecret();
    void metricsOnlyForTheirNetworks_data();
    void metricsOnlyForTheirNetworks();
    void healthGoesUnavailableWhenTheDiskFills();
    void packagedConfigFileIsTaken();
    void serviceUnitVerifies();
};

void TestZelBuilddAdmin::userCommandsEditTheUsersFile()
{
    QTemporaryDir dir;
    const auto users = dir.filePath("users");
    const auto aliceLine = BuildService::userLine(alice);
    QVERIFY(writeFile(users, "# the team\n" + aliceLine));
    QVERIFY(QFile::setPermissions(users, QFile::ReadOwner | QFile::WriteOwner));
    const QStringList command
        = QStringList { "--users", users } + quickHash + QStringList { "user" };

    QCOMPARE(runZelBuildd(command + QStringList { "add", "carol" }, "first\n").exitCode, 0);
    QCOMPARE(listed(users, "carol"), QString("carol no 0.0 MiB 0"));
    QCOMPARE(runZelBuildd(command + QStringList { "lock", "carol" }).exitCode, 0);
    QCOMPARE(listed(users, "carol"), QString("carol yes 0.0 MiB 0"));
    // A new password keeps the lock.
    QCOMPARE(runZelBuildd(command + QStringList { "passwd", "carol" }, "second\n").exitCode, 0);
    QCOMPARE(listed(users, "carol"), QString("carol yes 0.0 MiB 0"));
    QCOMPARE(runZelBuildd(command + QStringList { "unlock", "carol" }).exitCode, 0);
    QCOMPARE(listed(users, "carol"), QString("carol no 0.0 MiB 0"));

    // The service takes the file as the commands left it, with carol's second password.
    BuildService service;
    const auto error = service.start({ alice }, { "--users", users });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(service.signIn({ "carol", "first" }).sessionId.isEmpty());
    QVERIFY(!service.signIn({ "carol", "second" }).sessionId.isEmpty());
    QVERIFY(!service.signIn(alice).sessionId.isEmpty());
    service.stop();

    QCOMPARE(runZelBuildd(command + QStringList { "remove", "carol" }).exitCode, 0);
    QVERIFY(listed(users, "carol").isEmpty());
    QFile file(users);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), "# the team\n" + aliceLine);
    QCOMPARE(QFileInfo(users).permissions(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
}

void TestZelBuilddAdmin::userCommandRefusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("message");

    QTest::newRow("add a user twice")
        << QStringList { "add", "alice" } << QByteArray("pw\n") << "already has a user alice";
    QTest::newRow("remove an unknown user")
        << QStringList { "remove", "nobody" } << QByteArray() << "no user nobody";
    QTest::newRow("lock an unknown user")
        << QStringList { "lock", "nobody" } << QByteArray() << "no user nobody";
    QTest::newRow("empty password")
        << QStringList { "add", "carol" } << QByteArray("\n") << "no password given";
    QTest::newRow("name with a colon")
        << QStringList { "add", "ca:rol" } << QByteArray("pw\n") << "a user name must be";
    QTest::newRow("unknown verb") << QStringList { "rename", "alice" } << QByteArray()
                                  << "a user command is add, passwd, lock, unlock or remove";
}

void TestZelBuilddAdmin::userCommandRefusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const auto users = dir.filePath("users");
    const auto lines = BuildService::userLine(alice);
    QVERIFY(writeFile(users, lines));
    const auto run = runZelBuildd(
        QStringList { "--users", users } + quickHash + QStringList { "user" } + arguments, input);
    QCOMPARE(run.exitCode, int(zelbuildd::ExitUsageError));
    QVERIFY2(run.errors.contains(message), qPrintable(run.errors));
    QFile file(users);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), lines);
}

// Whether the process waits in flock(2), as a command does for the edit lock.
bool waitsForALock(qint64 pid)
{
    QFile syscall(QString("/proc/%1/syscall").arg(pid));
    return syscall.open(QIODevice::ReadOnly)
        && syscall.readAll().split(' ').first() == QByteArray::number(SYS_flock);
}

void TestZelBuilddAdmin::userAddsAtOnceAllLand()
{
    QTemporaryDir dir;
    const auto users = dir.filePath("users");
    QVERIFY(writeFile(users, BuildService::userLine(alice)));
    // Held until every command waits for it, so they then edit in one burst.
    const int lock = ::open(
        QFile::encodeName(users + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(lock >= 0 && ::flock(lock, LOCK_EX) == 0);
    std::vector<std::unique_ptr<QProcess>> commands;
    for (int index = 0; index < 12; ++index) {
        commands.push_back(std::make_unique<QProcess>());
        commands.back()->start(BuildService::binary(),
            QStringList { "--users", users } + quickHash
                + QStringList { "user", "add", QString("user%1").arg(index) });
        commands.back()->write("pw\n");
        commands.back()->closeWriteChannel();
    }
    for (const auto& command : commands)
        QTRY_VERIFY_WITH_TIMEOUT(waitsForALock(command->processId()), commandTimeoutMs);
    ::close(lock);
    for (const auto& command : commands) {
        QVERIFY(command->waitForFinished(commandTimeoutMs));
        QCOMPARE(command->exitCode(), 0);
    }
    const auto run = runZelBuildd({ "--users", users, "user", "list" });
    for (int index = 0; index < 12; ++index)
        QVERIFY2(run.output.contains(QString("user%1 ").arg(index)), qPrintable(run.output));
    QVERIFY(run.output.contains("alice "));
}

void TestZelBuilddAdmin::reloadKeepsBuildsAndAppliesChanges()
{
    QTemporaryDir scratch;
    const auto targets = BuildService::writeWaitingTargets(scratch.path());
    const auto config = scratch.filePath("zel-buildd.conf");
    QVERIFY(writeFile(config, "targets = " + targets.toUtf8() + "\nquota = 1000\n"));
    BuildService service;
    QByteArray aliceSession;
    const auto error = service.startSignedIn({ alice, bob }, { "--config", config }, &aliceSession);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto bobSession = service.signIn(bob).sessionHeader();

    const auto running = service.upload(aliceSession, zipBytes({ { "/p/CMakeLists.txt", "x" } }));
    QCOMPARE(running.status, 200);
    const auto project = running.json()["project"].toString();
    QTRY_VERIFY_WITH_TIMEOUT(service.stepStarted(project, aliceSession), buildTimeoutMs);
    QByteArray noise(2 * 1024 * 1024, Qt::Uninitialized);
    for (auto& byte : noise)
        byte = char(QRandomGenerator::global()->generate());
    QCOMPARE(
        service.upload(aliceSession, zipBytes({ { "/p/CMakeLists.txt", noise } })).status, 200);

    const auto users = service.folder() + "/users";
    const QStringList command = QStringList { "--users", users, "--work-dir", service.workFolder() }
        + quickHash + QStringList { "user" };
    const auto locked = runZelBuildd(command + QStringList { "lock", "bob" });
    QCOMPARE(locked.exitCode, 0);
    QVERIFY2(locked.output.contains("Told the running service"), qPrintable(locked.output));
    QTRY_COMPARE_WITH_TIMEOUT(
        service.send("GET", "/properties", bobSession).status, 401, commandTimeoutMs);
    QVERIFY(service.signIn(bob).sessionId.isEmpty());
    QCOMPARE(runZelBuildd(command + QStringList { "add", "carol" }, "carol's\n").exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        !service.signIn({ "carol", "carol's" }).sessionId.isEmpty(), commandTimeoutMs);

    QVERIFY(writeFile(targets,
        R"({"targets":[{"os":"linux","qt":["5.15"],"configure":["true"],"build":["true"],"install":["true"]},
{"os":"other","qt":["1"],"configure":["true"],"build":["true"],"install":["true"]}]})"));
    QVERIFY(writeFile(config, "targets = " + targets.toUtf8() + "\nquota = 1\n"));
    ::kill(pid_t(service.processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(
        service.send("GET", "/properties", aliceSession).body.contains("\"other\""),
        commandTimeoutMs);
    // Alice's two projects now take more than her new quota.
    QCOMPARE(service.upload(aliceSession, zipBytes({ { "/p/CMakeLists.txt", "x" } })).status, 507);

    QVERIFY(service.releaseBuild(project));
    QCOMPARE(
        service.waitForBuild(project, aliceSession, buildTimeoutMs).result()["status"].toString(),
        QString("finished"));
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAdmin::reloadKeepsWhatCannotBeRead()
{
    QTemporaryDir scratch;
    const auto targets = writeQuickTargets(scratch.path());
    BuildService service;
    QByteArray session;
    const auto error = service.startSignedIn({ alice }, { "--targets", targets }, &session);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QVERIFY(writeFile(service.folder() + "/users", "alice:not a line\n"));
    QVERIFY(writeFile(targets, "{\"targets\":"));
    ::kill(pid_t(service.processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(
        service.errors().contains("reloaded the configuration"), commandTimeoutMs);
    const auto errors = QString::fromUtf8(service.errors());
    QVERIFY2(errors.contains("reload: the users file stays as it was: users file line 1"),
        qPrintable(errors));
    QVERIFY2(errors.contains("reload: the targets stay as they were"), qPrintable(errors));
    QCOMPARE(service.send("GET", "/properties", session).status, 200);
    QVERIFY(!service.signIn(alice).sessionId.isEmpty());
    QCOMPARE(service.upload(session, zipBytes({ { "/p/CMakeLists.txt", "x" } })).status, 200);
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

namespace {

// The certificate a TLS handshake with the service presents.
QSslCertificate presented(int port)
{
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted("127.0.0.1", quint16(port));
    if (!socket.waitForEncrypted(commandTimeoutMs))
        return QSslCertificate();
    return socket.peerCertificate();
}

} // namespace

void TestZelBuilddAdmin::reloadPresentsANewCertificate()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("this Qt has no TLS backend");
    BuildService service;
    BuildService::Options options;
    options.https = true;
    const auto error = service.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(presented(service.port()), service.certificate().certificate);

    QTemporaryDir scratch;
    // A key that is not the certificate's is refused; the old pair stays.
    const auto other = TlsCertificate::generate(scratch.path());
    QVERIFY(!other.isNull());
    QVERIFY(QFile::remove(service.certificate().certificatePath));
    QVERIFY(QFile::copy(other.certificatePath, service.certificate().certificatePath));
    ::kill(pid_t(service.processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(
        service.errors().contains("reload: the certificate and key stay as they were: the key "
                                  "is not the certificate's"),
        commandTimeoutMs);
    QCOMPARE(presented(service.port()), service.certificate().certificate);

    QVERIFY(QFile::remove(service.certificate().keyPath));
    QVERIFY(QFile::copy(other.keyPath, service.certificate().keyPath));
    ::kill(pid_t(service.processId()), SIGHUP);
    QTRY_COMPARE_WITH_TIMEOUT(presented(service.port()), other.certificate, commandTimeoutMs);
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAdmin::secondServiceOnOneWorkFolderIsRefused()
{
    BuildService first;
    const auto error = first.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    BuildService second;
    BuildService::Options options;
    options.workFolder = first.workFolder();
    QVERIFY(second.start(options).contains("another zel-buildd runs on the work folder"));
    QCOMPARE(first.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAdmin::backupWhileRunningRestoresTheProjects()
{
    QTemporaryDir scratch;
    BuildService service;
    BuildService::Options options;
    options.accounts = { alice };
    options.arguments = QStringList { "--targets", writeQuickTargets(scratch.path()) };
    QByteArray session;
    const auto error = service.startSignedIn(options, &session);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto project = service.upload(session, zipBytes({ { "/p/CMakeLists.txt", "x" } }))
                             .json()["project"]
                             .toString();
    QCOMPARE(service.waitForBuild(project, session, buildTimeoutMs).result()["status"].toString(),
        QString("finished"));

    const auto backup = scratch.filePath("projects.backup");
    const QStringList command { "--users", service.folder() + "/users", "--work-dir",
        service.workFolder(), "backup", backup };
    const auto made = runZelBuildd(command);
    QVERIFY2(made.exitCode == 0, qPrintable(made.errors));
    const auto again = runZelBuildd(command);
    QCOMPARE(again.exitCode, int(zelbuildd::ExitRuntimeError));
    QVERIFY2(again.errors.contains("exists already"), qPrintable(again.errors));
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));

    // The store lost, put back from the backup: the project is known and downloads as before.
    for (const auto& suffix : { "", "-wal", "-shm" })
        QFile::remove(service.workFolder() + "/projects.sqlite" + suffix);
    QVERIFY(QFile::copy(backup, service.workFolder() + "/projects.sqlite"));
    options.workFolder = service.workFolder();
    BuildService restored;
    const auto restart = restored.start(options);
    QVERIFY2(restart.isEmpty(), qPrintable(restart));
    const auto status = restored.waitForBuild(project, restored.signIn(alice).sessionHeader());
    QCOMPARE(status.result()["status"].toString(), QString("finished"));
    QCOMPARE(restored.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAdmin::metricsCountBuildsAndHoldNoSecret()
{
    QTemporaryDir scratch;
    BuildService service;
    const auto error = service.start({ alice }, { "--targets", writeQuickTargets(scratch.path()) });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto trace = service.signIn(alice);
    const auto upload
        = service.upload(trace.sessionHeader(), zipBytes({ { "/p/CMakeLists.txt", "x" } }));
    const auto project = upload.json()["project"].toString();
    QCOMPARE(service.waitForBuild(project, trace.sessionHeader()).result()["status"].toString(),
        QString("finished"));
    QCOMPARE(
        service.upload(trace.sessionHeader(), "not a zip", "pSet[os]=none&pSet[qt]=1").status, 400);

    const auto page = service.send("GET", "/metrics");
    QCOMPARE(page.status, 200);
    QVERIFY(page.header("Content-Type").startsWith("text/plain; version=0.0.4"));
    const auto text = QString::fromUtf8(page.body);
    for (const auto& line : { QString("zelbuildd_builds{state=\"finished\"} 1\n"),
             QString("zelbuildd_queue_wait_seconds_count 1\n"),
             QString("zelbuildd_build_duration_seconds_count 1\n"),
             QString("zelbuildd_build_duration_seconds_bucket{le=\"+Inf\"} 1\n"),
             QString("zelbuildd_refusals_total{reason=\"bad_request\"} 1\n"),
             QString("zelbuildd_sessions 1\n") })
        QVERIFY2(text.contains(line), qPrintable(line + text));
    const QRegularExpression uploaded("zelbuildd_upload_bytes_total ([0-9]+)\n");
    QVERIFY(uploaded.match(text).captured(1).toLongLong() > 0);
    const QRegularExpression used("zelbuildd_quota_used_bytes\\{user=\"alice\"\\} ([0-9]+)\n");
    QVERIFY2(used.match(text).captured(1).toLongLong() > 0, qPrintable(text));
    for (const QByteArray& secret : { alice.password, trace.sessionId, trace.portalCookie,
             trace.ssoTicket, QByteArray("project.zip"), QByteArray("project-linux.zip"),
             QFile::encodeName(service.folder()) })
        QVERIFY2(!page.body.contains(secret), secret.constData());
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAdmin::metricsOnlyForTheirNetworks_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");

    QTest::newRow("this machine by default") << QStringList() << 200;
    QTest::newRow("another network") << QStringList { "--metrics-from", "192.0.2.0/24" } << 403;
    QTest::newRow("one host") << QStringList { "--metrics-from", "10.0.0.0/8,127.0.0.1" } << 200;
    QTest::newRow("a prefix inside a byte")
        << QStringList { "--metrics-from", "127.0.0.0/9" } << 200;
    QTest::newRow("the IPv6 loopback only") << QStringList { "--metrics-from", "::1/128" } << 403;
}

void TestZelBuilddAdmin::metricsOnlyForTheirNetworks()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    BuildService service;
    BuildService::Options options;
    options.arguments = arguments;
    const auto error = service.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto page = service.send("GET", "/metrics");
    QCOMPARE(page.status, status);
    QCOMPARE(page.body.contains("zelbuildd_builds"), status == 200);
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAdmin::healthGoesUnavailableWhenTheDiskFills()
{
    if (::geteuid() != 0)
        QSKIP("the test mounts a small file system, which needs root");
    BuildService service;
    BuildService::Options options;
    options.workDiskSize = "8m";
    const auto error = service.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(service.send("GET", "/healthz").status, 200);

    // All but a few blocks: the service then cannot take a build.
    const auto filler = service.workFolder() + "/filler";
    QFile file(filler);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray block(64 * 1024, 'x');
    while (file.write(block) == block.size() && file.flush()) { }
    file.close();
    QFile::resize(filler, QFileInfo(filler).size() - 128 * 1024);
    const auto full = service.send("GET", "/healthz");
    QCOMPARE(full.status, 503);
    QVERIFY2(full.json()["reason"].toString().startsWith("the work folder's file system is full"),
        full.body.constData());

    QVERIFY(QFile::remove(filler));
    QCOMPARE(service.send("GET", "/healthz").status, 200);
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAdmin::packagedConfigFileIsTaken()
{
    // The test's own users file, work folder and port come on the command line and win.
    BuildService service;
    BuildService::Options options;
    options.arguments = QStringList { "--config", ZEL_SERVICE_CONFIG };
    const auto error = service.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(!service.signIn().sessionId.isEmpty());
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddAdmin::serviceUnitVerifies()
{
    const auto analyze = QStandardPaths::findExecutable("systemd-analyze");
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed (Debian package systemd): the unit is not checked");
    // The unit as installed, but for the program's path: systemd-analyze checks that it runs.
    QFile unit(ZEL_SERVICE_UNIT);
    QVERIFY(unit.open(QIODevice::ReadOnly));
    auto text = unit.readAll();
    QVERIFY(text.contains("ExecStart=/usr/bin/zel-buildd "));
    text.replace("/usr/bin/zel-buildd", QFile::encodeName(BuildService::binary()));
    QTemporaryDir dir;
    const auto copy = dir.filePath("zel-buildd.service");
    QVERIFY(writeFile(copy, text));
    QProcess verify;
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(analyze, { "verify", "--man=no", copy });
    QVERIFY(verify.waitForFinished(commandTimeoutMs));
    // It reports an unknown key or a bad value, yet still exits with 0.
    const auto report = QString::fromUtf8(verify.readAll());
    QVERIFY2(verify.exitCode() == 0 && !report.contains("zel-buildd.service"), qPrintable(report));
}

QTEST_GUILESS_MAIN(TestZelBuilddAdmin)
#include "tst_zel_buildd_admin.moc"
