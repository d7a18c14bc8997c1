// The cluster runner: the real zel-buildd with --runner slurm against a throw-away Slurm
// cluster of three nodes on loopback, spoken to as a client of docs/protocol.md would.

#include "buildservice.h"
#include "exitcode.h"
#include "slurmcluster.h"
#include "testfiles.h"
#include "zipfixture.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <map>
#include <set>

namespace {

// A range of the test's own for the cluster's daemons, below the kernel's range for port 0.
const int kFirstPort = 24000;
const int kLastPort = 24999;
// Drives a running service as its clients would and checks what its builds did on the cluster.
// initTestCase starts the cluster, exports SLURM_CONF and then starts one shared service, in that
// order. A test signs in, uploads a zip from scriptProject or cppProject, waits for the build and
// reads its log. The node and job ID found in that log lead to evidence from outside the service:
// scontrol, /proc and the cache folders. Tests that stop, kill or misconfigure a service start one
// of their own, so that the shared one stays up for the others.
const ServiceAccount alice { "alice", "alice's s3cret pass" };
const ServiceAccount bob { "bob", "bob's s3cret pass" };
const ServiceAccount carol { "carol", "carol's s3cret pass" };
const ServiceAccount dave { "dave", "dave's s3cret pass" };
// Bounds a single wait, be it for a finished build, a log line or a process, and not a whole test.
constexpr int buildTimeoutMs = 120000;
// Goes to the service as --build-memory and into the expected out-of-memory message. The 4000 MiB
// that buildOverItsMemoryEndsOutOfMemory pushes through tail must stay well above it.
constexpr int buildMemoryMiB = 512;
// The os and qt values must match an entry of the targets JSON below. The os also names the
// result: project-linux.zip here, project-script.zip for the other target.
const QString cmakeTarget = "pSet[os]=linux&pSet[qt]=5.15";
const QString scriptTarget = "pSet[os]=script&pSet[qt]=5.15";

// The built-in CMake target, and one whose steps run the project's own steps.sh with the
// step's name and the stage folder, so a test decides what each step does.
const char targets[] = R"json({"targets":[
{"os":"linux","qt":["5.15"],
 "configure":["cmake","-S","{src}","-B","{build}","-DCMAKE_BUILD_TYPE=Release",
              "-DCMAKE_INSTALL_PREFIX={stage}"],
 "build":["cmake","--build","{build}","--parallel","{cpus}"],
 "install":["cmake","--install","{build}","--prefix","{stage}"]},
{"os":"script","qt":["5.15"],
 "configure":["sh","{src}/steps.sh","configure","{stage}"],
 "build":["sh","{src}/steps.sh","build","{stage}"],
 "install":["sh","{src}/steps.sh","install","{stage}"]}]})json";

// Shell fragments for the three steps of the script target. The default "true" succeeds at once,
// so a test sets only the steps it is about.
struct Steps
{
    QByteArray configure = "true";
    QByteArray build = "true";
    QByteArray install = "true";
};

// Places each fragment in its own branch of a case statement. The case is the script's last
// command, so the status of the chosen fragment becomes that of the step.
QByteArray scriptProject(const Steps& steps)
{
    // The target calls the script with the step's name as $1 and the stage folder as $2, which is
    // why fragments can write to $stage. With configure set to "exit 3", the call "steps.sh
    // configure ..." ends with 3, and the other two calls are unaffected.
    const QByteArray script = "#!/bin/sh\nstage=$2\ncase \"$1\" in\nconfigure)\n"
        + steps.configure + "\n;;\nbuild)\n" + steps.build + "\n;;\ninstall)\n" + steps.install
        + "\n;;\nesac\n";
    // The target runs the script through sh, so the entry needs no executable bit.
    return zipBytes({ { "/p/CMakeLists.txt", cmakeProject("") }, { "/p/steps.sh", script } });
}

// A small C++ program of several sources, so a cache hit is a hit per compile.
QByteArray cppProject()
{
    QList<ZipEntry> entries { { "/src/app/CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.16)\nproject(app CXX)\n"
        "add_executable(app main.cpp one.cpp two.cpp three.cpp)\n"
        "install(TARGETS app DESTINATION bin)\n" } };
    // main.cpp is put together beside the other sources, so its declarations and calls always fit
    // the functions that exist.
    QByteArray main = "#include <cstdio>\n";
    QByteArray calls;
    // For "one" this adds one.cpp with int one(), the declaration "int one();" and the call " +
    // one()". Three passes and main.cpp make four compiles, the number that cachesAreEachUsersOwn
    // counts on; a change here must be carried over there.
    for (const char* name : { "one", "two", "three" }) {
        const QByteArray function = name;
        entries.append({ "/src/app/" + function + ".cpp",
            "#include <map>\n#include <string>\n#include <vector>\nint " + function
                + "() { std::map<std::string, std::vector<int>> m; m[\"" + function
                + "\"].push_back(1); return int(m.size()); }\n" });
        main += "int " + function + "();\n";
        calls += " + " + function + "()";
    }
    // The leading 0 lets each call bring its own plus sign: the program prints 0 + one() + two() +
    // three(), which is 3, as each map holds one key.
    main += "int main() { std::printf(\"%d\\n\", 0" + calls + "); return 0; }\n";
    entries.append({ "/src/app/main.cpp", main });
    return zipBytes(entries);
}

// A reply without a log gives an empty string, so the contains and endsWith checks on it fail in
// the normal way.
QString logOf(const HttpReply& reply)
{
    return reply.result()["log"].toString();
}

// "zel-buildd: the build runs on node NAME as Slurm job ID"
const QRegularExpression jobLine(R"(zel-buildd: the build runs on node (\S+) as Slurm job (\d+))");

// Empty when the log has no such line. toLongLong then makes it 0, which fails the check for
// rising job IDs in manyUsersSpreadOverTheNodes.
QString jobIdIn(const QString& log)
{
    return jobLine.match(log).captured(2);
}

// Takes the first match, so a similar line that a step prints further down does not count. Empty
// when there is none.
QString nodeIn(const QString& log)
{
    return jobLine.match(log).captured(1);
}

// Processes whose command line holds `marker`.
QStringList processesWith(const QByteArray& marker)
{
    QStringList found;
    // The nodes all run on this machine, so its /proc shows the processes of jobs on each of them.
    for (const auto& pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile commandLine("/proc/" + pid + "/cmdline");
        // Names in /proc that are not numbers convert to 0 and drop out. A process that ends
        // between the listing and the open makes the open fail and is left out as well.
        if (pid.toInt() > 0 && commandLine.open(QIODevice::ReadOnly)
            && commandLine.readAll().contains(marker))
            found.append(pid);
    }
    return found;
}

// The command line of `sleep SECONDS` as /proc shows it.
QByteArray sleepCommand(const QByteArray& seconds)
{
    // Arguments in /proc are separated by NUL bytes. The explicit length of 6 keeps the NUL after
    // "sleep"; without it the string would end there. For 4321 the result is "sleep", NUL, "4321",
    // which a shell line holding "sleep 4321" with a blank does not match.
    return QByteArray("sleep\0", 6) + seconds;
}

// Runs ccache on the given folder and returns its counters by name. If ccache gives no output the
// map is empty, and counters read from it count as 0.
QMap<QString, QByteArray> cacheStatistics(const QString& folder)
{
    QProcess ccache;
    auto environment = QProcessEnvironment::systemEnvironment();
    // Set for the child process only, so the test's own environment, which later services inherit,
    // stays as it was.
    environment.insert("CCACHE_DIR", folder);
    ccache.setProcessEnvironment(environment);
    ccache.start("ccache", { "--print-stats" });
    ccache.waitForFinished(30000);
    QMap<QString, QByteArray> statistics;
    for (const auto& line : ccache.readAllStandardOutput().split('\n')) {
        const auto fields = line.split('\t');
        // A counter is a name and a value with a tab between them. The empty piece after the last
        // line break has one field and is skipped.
        if (fields.size() == 2)
            statistics.insert(QString::fromUtf8(fields[0]), fields[1]);
    }
    return statistics;
}

// A direct hit is found from the source and its headers, a preprocessed one from the
// preprocessor's output. Either saves the compile, so both count.
int cacheHits(const QString& folder)
{
    const auto statistics = cacheStatistics(folder);
    return statistics.value("direct_cache_hit").toInt()
        + statistics.value("preprocessed_cache_hit").toInt();
}

// Repeats the service's own folder layout and must change with it. The user name is written in
// hex, so "alice" becomes 616c696365 and a name with a slash could not lead to another folder.
QString cacheFolder(const QString& workFolder, const ServiceAccount& account)
{
    return workFolder + "/.ccache/" + QString::fromLatin1(account.user.toHex());
}

} // namespace

class TestZelBuilddSlurm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void clusterListensOnLoopbackInItsPortRange();
    void buildRunsAsJobOnANode();
    void failedStepReportsItsExitCode_data();
    void failedStepReportsItsExitCode();
    void buildOverItsMemoryEndsOutOfMemory();
    void cachesAreEachUsersOwn();
    void manyUsersSpreadOverTheNodes();
    void buildsOnANodeHaveProcessLimitsOfTheirOwn();
    void runningJobIsCancelled_data();
    void runningJobIsCancelled();
    void restartCancelsTheJobItWillNotCollect();
    void missingClusterIsRefusedAtStart_data();
    void missingClusterIsRefusedAtStart();

private:
    BuildService::Options serviceOptions(const QStringList& extra = {}) const;
    // Uploads the project of `steps` as `account` and waits for its build: the last status
    // reply, or the upload's reply when it was refused.
    HttpReply buildSteps(const ServiceAccount& account, const Steps& steps);
    // Waits until the build's job runs its first step; the status log then goes to `log`.
    void waitUntilRunning(BuildService& service, const QString& project,
        const QByteArray& session, QString* log);

    // Members are destroyed in reverse order, so the service goes before the folder with its
    // targets file and before the cluster that runs its jobs. Keep the order when adding members.
    SlurmCluster cluster_;
    QTemporaryDir folder_;
    QString targetsFile_;
    BuildService service_;
};

// The numbers belong to manyUsersSpreadOverTheNodes: --jobs 3 is one build for each of the three
// nodes, and --waiting-per-user 6 leaves room for the six builds each user uploads before the
// first is awaited.
BuildService::Options TestZelBuilddSlurm::serviceOptions(const QStringList& extra) const
{
    BuildService::Options options;
    options.accounts = { alice, bob, carol, dave };
    // Each build takes a whole node, so builds that run at once run on different nodes.
    options.arguments = QStringList { "--runner", "slurm", "--targets", targetsFile_, "--jobs",
                            "3", "--build-cpus", QString::number(QThread::idealThreadCount()),
                            "--build-memory", QString::number(buildMemoryMiB),
                            "--waiting-per-user", "6" }
        + extra;
    return options;
}

HttpReply TestZelBuilddSlurm::buildSteps(const ServiceAccount& account, const Steps& steps)
{
    const auto session = service_.signIn(account).sessionHeader();
    const auto queued = service_.upload(session, scriptProject(steps), scriptTarget);
    if (queued.status != 200)
        return queued;
    return service_.waitForBuild(queued.json()["project"].toString(), session, buildTimeoutMs);
}

void TestZelBuilddSlurm::initTestCase()
{
    const auto missing = SlurmCluster::missingPrograms();
    if (!missing.isEmpty())
        QSKIP(qPrintable("Slurm is not installed (missing " + missing
            + "); ./run tests installs slurmctld slurmd slurm-client munge"));
    if (QStandardPaths::findExecutable("ccache").isEmpty())
        QSKIP("ccache is not installed; ./run tests installs it");
    cluster_.setPortRange(kFirstPort, kLastPort);
    const auto error = cluster_.start(3);
    // The daemons' logs are longer than a test message holds.
    if (!error.isEmpty())
        qWarning().noquote() << error;
    QVERIFY2(error.isEmpty(), qPrintable(error));
    qputenv("SLURM_CONF", QFile::encodeName(cluster_.configFile()));
    targetsFile_ = folder_.filePath("targets.json");
    QFile file(targetsFile_);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(targets) > 0);
    file.close();
    const auto started = service_.start(serviceOptions());
    QVERIFY2(started.isEmpty(), qPrintable(started));
}

void TestZelBuilddSlurm::cleanupTestCase()
{
    // cleanupTestCase also runs after a skip or a failed start, when there may be no cluster and
    // no service whose exit code could be checked.
    if (QTest::currentTestFailed() || cluster_.configFile().isEmpty())
        return;
    // The service goes first, because its shutdown cancels jobs that still run and needs the
    // cluster for that.
    QCOMPARE(service_.stop(), int(zelbuildd::ExitSuccess));
    cluster_.stop();
}

// Works only for the script target, whose steps start with sh: the "$ sh" it waits for is the
// first step's command in the log. A timeout returns from this helper alone, so callers must check
// QTest::currentTestFailed() afterwards.
void TestZelBuilddSlurm::waitUntilRunning(
    BuildService& service, const QString& project, const QByteArray& session, QString* log)
{
    // The condition is evaluated again on each try and assigns the newest log, so *log ends up
    // holding the text that matched, the line with the job ID included.
    QTRY_VERIFY_WITH_TIMEOUT(
        (*log = logOf(service.send("GET", "/status?project=" + project, session)))
            .contains("$ sh"),
        buildTimeoutMs);
}

// The cluster's daemons take ports in the range the test gave, and listen
// on loopback only (the kernel's table of listening TCP sockets says so).
void TestZelBuilddSlurm::clusterListensOnLoopbackInItsPortRange()
{
    QFile config(cluster_.configFile());
    QVERIFY(config.open(QIODevice::ReadOnly));
    QSet<int> ports;
    const QRegularExpression port(R"((?:SlurmctldPort|Port)=(\d+))");
    for (auto match = port.globalMatch(QString::fromUtf8(config.readAll())); match.hasNext();)
        ports.insert(match.next().captured(1).toInt());
    QCOMPARE(ports.size(), 1 + cluster_.nodeNames().size());
    for (const int taken : ports)
        QVERIFY2(taken >= kFirstPort && taken <= kLastPort, qPrintable(QString::number(taken)));
    QFile table("/proc/net/tcp");
    QVERIFY(table.open(QIODevice::ReadOnly));
    QSet<int> listening;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // local address as HEXADDR:HEXPORT; state 0A is LISTEN.
        if (fields.size() < 4 || fields.at(3) != "0A")
            continue;
        const QList<QByteArray> local = fields.at(1).split(':');
        const int listeningPort = local.value(1).toInt(nullptr, 16);
        if (ports.contains(listeningPort)) {
            QCOMPARE(local.value(0), QByteArray("0100007F"));
            listening.insert(listeningPort);
        }
    }
    QCOMPARE(listening, ports);
}

void TestZelBuilddSlurm::buildRunsAsJobOnANode()
{
    const auto session = service_.signIn(alice).sessionHeader();
    const auto queued
        = service_.upload(session, helloProject("hello from the cluster\n"), cmakeTarget);
    QCOMPARE(queued.status, 200);
    const auto project = queued.json()["project"].toString();
    const auto reply = service_.waitForBuild(project, session, buildTimeoutMs);
    const auto log = logOf(reply);
    QVERIFY2(reply.result()["status"] == "finished", qPrintable(log));
    QVERIFY2(cluster_.nodeNames().contains(nodeIn(log)), qPrintable(log));
    QVERIFY2(log.contains(QString("--parallel %1").arg(QThread::idealThreadCount())),
        qPrintable(log));

    const auto binary = QString("project-linux.zip");
    QCOMPARE(reply.result()["binaries"].toArray(), QJsonArray { binary });
    const auto download
        = service_.send("GET", "/download?project=" + project + "&file=" + binary, session);
    QCOMPARE(download.status, 200);
    const auto files = unzipBytes(download.body);
    QCOMPARE(files.value("share/hello/hello.txt").data, QByteArray("hello from the cluster\n"));
    QCOMPARE(files.value("share/absolute/hello.txt").data, QByteArray("hello from the cluster\n"));
    QVERIFY(files.value("bin/run.sh").permissions & QFile::ExeOwner);

    const auto job = cluster_.tool("scontrol", { "show", "job", "-o", jobIdIn(log) });
    QVERIFY2(job.contains("JobName=zel-" + project.toUtf8()), job.constData());
    QVERIFY2(job.contains("JobState=COMPLETED"), job.constData());
}

void TestZelBuilddSlurm::failedStepReportsItsExitCode_data()
{
    QTest::addColumn<QByteArray>("configure");
    QTest::addColumn<QByteArray>("install");
    QTest::addColumn<QString>("reason");

    // The step prints before it fails, so the reason has to come after the step's own output.
    QTest::newRow("configure fails") << QByteArray("echo broken; exit 3") << QByteArray("true")
                                     << "zel-buildd: the configure step failed with exit code 3\n";
    // Here configure and build succeed first, so the message must name the step that failed and
    // pass on its code, 41, unchanged.
    QTest::newRow("install fails") << QByteArray("true") << QByteArray("exit 41")
                                   << "zel-buildd: the install step failed with exit code 41\n";
}

void TestZelBuilddSlurm::failedStepReportsItsExitCode()
{
    QFETCH(QByteArray, configure);
    QFETCH(QByteArray, install);
    QFETCH(QString, reason);

    Steps steps;
    steps.configure = configure;
    steps.install = install;
    const auto reply = buildSteps(bob, steps);
    QCOMPARE(reply.status, 200);
    const auto log = logOf(reply);
    QCOMPARE(reply.result()["status"].toString(), QString("failed"));
    QVERIFY2(log.endsWith(reason), qPrintable(log));
    QCOMPARE(reply.result()["binaries"].toArray(), QJsonArray());
}

void TestZelBuilddSlurm::buildOverItsMemoryEndsOutOfMemory()
{
    if (!cluster_.confinesJobs())
        QSKIP("the cluster cannot use control groups here (it needs root and writable "
              "version 1 controllers freezer, cpuset and memory), so it cannot hold a job "
              "to its memory");
    Steps steps;
    // tail keeps a line in memory until it ends, and this one never does.
    steps.build = "head -c 4000m /dev/zero | tail";
    const auto reply = buildSteps(carol, steps);
    QCOMPARE(reply.status, 200);
    const auto log = logOf(reply);
    QCOMPARE(reply.result()["status"].toString(), QString("failed"));
    QVERIFY2(log.endsWith(QString("zel-buildd: the build step was stopped: the build ran out of "
                                  "memory (its limit is %1 MiB)\n")
                              .arg(buildMemoryMiB)),
        qPrintable(log));
}

void TestZelBuilddSlurm::cachesAreEachUsersOwn()
{
    const auto aliceCache = cacheFolder(service_.workFolder(), alice);
    const auto bobCache = cacheFolder(service_.workFolder(), bob);
    const auto aliceSession = service_.signIn(alice).sessionHeader();
    int hits = 0;
    for (int round = 1; round <= 2; ++round) {
        const auto queued = service_.upload(aliceSession, cppProject(), cmakeTarget);
        QCOMPARE(queued.status, 200);
        const auto reply = service_.waitForBuild(
            queued.json()["project"].toString(), aliceSession, buildTimeoutMs);
        QVERIFY2(reply.result()["status"] == "finished", qPrintable(logOf(reply)));
        // The second upload of the same sources lands in a new project folder and still
        // finds each of its four compiles (and CMake's compiler checks) in the cache.
        hits = cacheHits(aliceCache);
        if (round == 1)
            QCOMPARE(hits, 0);
        else
            QVERIFY2(hits >= 4, qPrintable(QString::number(hits)));
    }

    Steps steps;
    steps.configure = "if [ -e '" + QFile::encodeName(aliceCache)
        + "' ]; then echo SEES-ALICE; exit 5; fi\n"
          "[ \"$CCACHE_DIR\" = '"
        + QFile::encodeName(bobCache) + "' ] || { echo \"cache $CCACHE_DIR\"; exit 6; }";
    const auto reply = buildSteps(bob, steps);
    QVERIFY2(reply.result()["status"] == "finished", qPrintable(logOf(reply)));
    QCOMPARE(cacheHits(aliceCache), hits);
}

void TestZelBuilddSlurm::manyUsersSpreadOverTheNodes()
{
    const QList<ServiceAccount> accounts { alice, bob, carol, dave };
    struct Build
    {
        QString user;
        QByteArray session;
        QByteArray marker;
        QString project;
    };
    std::map<QString, QByteArray> sessions;
    for (const auto& account : accounts)
        sessions[QString::fromUtf8(account.user)] = service_.signIn(account).sessionHeader();
    // All 24 builds, six for each of four users, are uploaded before the first is awaited. That
    // fills the queue, so builds wait and overlap.
    QList<Build> builds;
    for (int round = 0; round < 6; ++round) {
        for (const auto& account : accounts) {
            Build build;
            build.user = QString::fromUtf8(account.user);
            build.session = sessions[build.user];
            // Gives for example "marker-alice-0". Round numbers have one digit, so no marker is
            // part of another; from ten rounds on, marker-alice-1 would also be found in the log
            // with marker-alice-10.
            build.marker = QString("marker-%1-%2").arg(build.user).arg(round).toUtf8();
            Steps steps;
            // Long enough that three builds overlap.
            steps.configure = "sleep 1";
            steps.build = "echo " + build.marker;
            steps.install = "echo " + build.marker + " > \"$stage/result.txt\"";
            const auto queued
                = service_.upload(build.session, scriptProject(steps), scriptTarget);
            QCOMPARE(queued.status, 200);
            build.project = queued.json()["project"].toString();
            builds.append(build);
        }
    }

    std::set<QString> nodes;
    // operator[] adds a missing user with 0, so the first job ID of each user passes as long as it
    // is above 0.
    std::map<QString, qint64> lastJobOf;
    for (const auto& build : builds) {
        const auto reply = service_.waitForBuild(build.project, build.session, buildTimeoutMs);
        const auto log = logOf(reply);
        QVERIFY2(reply.result()["status"] == "finished", qPrintable(log));
        // Compares each log with the markers of the 23 other builds, which shows that no output
        // ends up in another build's log, not even between builds of one user.
        for (const auto& other : builds) {
            if (other.project != build.project)
                QVERIFY2(!log.contains(QString::fromUtf8(other.marker)), qPrintable(log));
        }
        QVERIFY2(log.contains(QString::fromUtf8(build.marker)), qPrintable(log));
        const auto download = service_.send("GET",
            "/download?project=" + build.project + "&file=project-script.zip", build.session);
        QCOMPARE(download.status, 200);
        // The marker comes back through the stage, the packed result and the download; the line
        // break is the one echo adds.
        QCOMPARE(unzipBytes(download.body).value("result.txt").data, build.marker + '\n');
        nodes.insert(nodeIn(log));
        // Builds are submitted in each user's upload order.
        const auto job = jobIdIn(log).toLongLong();
        QVERIFY2(job > lastJobOf[build.user], qPrintable(log));
        lastJobOf[build.user] = job;
    }
    // The size shows that no name beyond three turned up, the loop after it that each configured
    // node had a build.
    QCOMPARE(nodes.size(), size_t(3));
    for (const auto& node : cluster_.nodeNames())
        QVERIFY(nodes.count(node));
}

// The step user's processes are counted per user by the kernel, on the whole machine: every
// node of this cluster runs on it, so alice's build and bob's share one count wherever Slurm
// puts them, as two builds on one node of a real cluster would.
void TestZelBuilddSlurm::buildsOnANodeHaveProcessLimitsOfTheirOwn()
{
    const auto aliceSession = service_.signIn(alice).sessionHeader();
    Steps holding;
    holding.configure = R"sh(for i in $(seq 480); do sleep 61 >/dev/null 2>&1 & done
while [ ! -e "$(dirname "$0")/go" ]; do sleep 0.05; done
echo released)sh";
    const auto aliceQueued = service_.upload(aliceSession, scriptProject(holding), scriptTarget);
    QCOMPARE(aliceQueued.status, 200);
    const auto aliceProject = aliceQueued.json()["project"].toString();
    QTRY_VERIFY_WITH_TIMEOUT(processesWith(sleepCommand("61")).size() >= 480, buildTimeoutMs);

    const auto bobSession = service_.signIn(bob).sessionHeader();
    Steps forking;
    forking.configure
        = "for i in $(seq 50); do sleep 1 & done; wait && echo forked $(seq 50 | wc -l)";
    const auto bobQueued = service_.upload(bobSession, scriptProject(forking), scriptTarget);
    QCOMPARE(bobQueued.status, 200);
    const auto bobReply
        = service_.waitForBuild(bobQueued.json()["project"].toString(), bobSession, buildTimeoutMs);
    QVERIFY(writeFile(service_.workFolder() + '/' + aliceProject + "/src/go", {}));
    const auto bobLog = logOf(bobReply);
    QVERIFY2(bobReply.result()["status"] == "finished" && bobLog.contains("forked 50")
            && !bobLog.contains("Cannot fork"),
        qPrintable(bobLog));
    const auto aliceReply = service_.waitForBuild(aliceProject, aliceSession, buildTimeoutMs);
    QVERIFY2(logOf(aliceReply).contains("released"), qPrintable(logOf(aliceReply)));
}

void TestZelBuilddSlurm::runningJobIsCancelled_data()
{
    QTest::addColumn<bool>("byShutdown");

    QTest::newRow("by a shutdown") << true;
    QTest::newRow("by its owner") << false;
}

void TestZelBuilddSlurm::runningJobIsCancelled()
{
    QFETCH(bool, byShutdown);

    BuildService service;
    QByteArray session;
    const auto started = service.startSignedIn(serviceOptions(), &session);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const auto marker = QByteArray::number(4000 + QRandomGenerator::global()->bounded(100000));
    Steps steps;
    steps.configure = "sleep " + marker;
    const auto queued = service.upload(session, scriptProject(steps), scriptTarget);
    QCOMPARE(queued.status, 200);
    const auto project = queued.json()["project"].toString();
    QString log;
    waitUntilRunning(service, project, session, &log);
    if (QTest::currentTestFailed())
        return;
    // The step's shell writes its command into the log before it starts sleep.
    QTRY_VERIFY_WITH_TIMEOUT(!processesWith(sleepCommand(marker)).isEmpty(), buildTimeoutMs);

    if (byShutdown) {
        QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
    } else {
        QCOMPARE(service.send("POST", "/cancel?project=" + project, session).status, 200);
        const auto reply = service.waitForBuild(project, session, buildTimeoutMs);
        QVERIFY2(logOf(reply).endsWith("zel-buildd: the build was cancelled by its owner\n"),
            qPrintable(logOf(reply)));
    }
    const auto job = cluster_.tool("scontrol", { "show", "job", "-o", jobIdIn(log) });
    QVERIFY2(job.contains("JobState=CANCELLED"), job.constData());
    QCOMPARE(processesWith(sleepCommand(marker)), QStringList());
    if (!byShutdown)
        QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddSlurm::restartCancelsTheJobItWillNotCollect()
{
    QTemporaryDir work;
    auto options = serviceOptions();
    options.workFolder = work.filePath("work");
    const auto marker = QByteArray::number(4000 + QRandomGenerator::global()->bounded(100000));
    QString project;
    QString log;
    {
        BuildService first;
        QByteArray session;
        const auto started = first.startSignedIn(options, &session);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        Steps steps;
        steps.configure = "sleep " + marker;
        const auto queued = first.upload(session, scriptProject(steps), scriptTarget);
        QCOMPARE(queued.status, 200);
        project = queued.json()["project"].toString();
        waitUntilRunning(first, project, session, &log);
        if (QTest::currentTestFailed())
            return;
        // As a crash would: the job is left running on the cluster.
        first.kill();
    }
    const auto jobId = jobIdIn(log);
    QVERIFY(cluster_.tool("scontrol", { "show", "job", "-o", jobId }).contains("JobState=RUNNING"));

    BuildService second;
    const auto restarted = second.start(options);
    QVERIFY2(restarted.isEmpty(), qPrintable(restarted));
    const auto job = cluster_.tool("scontrol", { "show", "job", "-o", jobId });
    QVERIFY2(job.contains("JobState=CANCELLED"), job.constData());
    QCOMPARE(processesWith(sleepCommand(marker)), QStringList());
    const auto reply = second.send(
        "GET", "/status?project=" + project, second.signIn(alice).sessionHeader());
    QCOMPARE(reply.result()["status"].toString(), QString("failed"));
    QVERIFY2(logOf(reply).endsWith("zel-buildd: the service restarted\n"),
        qPrintable(logOf(reply)));
    for (const auto* left : { "job.log", "job.step" })
        QVERIFY2(!QFileInfo::exists(options.workFolder + '/' + project + '/' + left), left);
    QCOMPARE(second.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddSlurm::missingClusterIsRefusedAtStart_data()
{
    // An empty configuration leaves SLURM_CONF pointing at the test's own cluster, so those rows
    // fail because of their arguments alone.
    QTest::addColumn<QString>("configuration");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("no configuration")
        << "/nonexistent/slurm.conf" << QStringList()
        << "there is no Slurm configuration /nonexistent/slurm.conf";
    QTest::newRow("no such partition")
        << QString() << QStringList { "--slurm-partition", "nowhere" }
        << "the cluster has no partition nowhere";
    // 1048576 MiB is 1 TiB. The refusal has to come at the start, since a job that asks for this
    // much would find no node to run on.
    QTest::newRow("more memory than a node has")
        << QString() << QStringList { "--build-memory", "1048576" }
        << "no node of the partition has the --build-memory of 1048576 MiB";
}

void TestZelBuilddSlurm::missingClusterIsRefusedAtStart()
{
    QFETCH(QString, configuration);
    QFETCH(QStringList, arguments);
    QFETCH(QString, refusal);

    if (!configuration.isEmpty())
        qputenv("SLURM_CONF", QFile::encodeName(configuration));
    BuildService service;
    const auto error = service.start(serviceOptions(arguments));
    // Put back before the first check. A failing check returns at once, and the Slurm tools would
    // then be left with the path that does not exist.
    qputenv("SLURM_CONF", QFile::encodeName(cluster_.configFile()));
    QVERIFY2(error.contains("cannot run builds on the Slurm cluster: " + refusal),
        qPrintable(error));
    // The service has ended by itself here, so stop() hands over the exit code of the refusal.
    QCOMPARE(service.stop(), int(zelbuildd::ExitRuntimeError));
}

QTEST_GUILESS_MAIN(TestZelBuilddSlurm)
#include "tst_zel_buildd_slurm.moc"
