#include "slurmcluster.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#include <functional>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int readyTimeoutMs = 60000;
constexpr int stopTimeoutMs = 15000;
constexpr int toolTimeoutMs = 30000;
constexpr int pollIntervalMs = 20;

// sbatch and sacct are not run here, but missingPrograms() asks for them too, so a machine without
// them counts as lacking Slurm.
const QStringList programs { "munged", "slurmctld", "slurmd", "sbatch", "scontrol", "scancel",
    "sinfo", "squeue", "sacct" };
// What proctrack/cgroup and task/cgroup need of control groups version 1.
const QStringList cgroupControllers { "freezer", "cpuset", "memory" };

// With folders given, findExecutable() searches those instead of PATH, so daemons in an sbin
// folder are found for ordinary users too. The result is empty when none has the program.
QString findProgram(const QString& name)
{
    return QStandardPaths::findExecutable(
        name, { "/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin" });
}

// A port below the kernel's range for outgoing connections and for port 0, where other
// tests' servers and clients take theirs: a daemon binds its port a moment after it was
// chosen, and a port taken meanwhile leaves a node that never registers.
quint16 freePort(QSet<quint16>* taken, quint16 first, quint16 last)
{
    for (;;) {
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(int(first), int(last) + 1));
        QTcpServer probe;
        if (!taken->contains(port) && probe.listen(QHostAddress::LocalHost, port)) {
            taken->insert(port);
            return port;
        }
    }
}

qint64 memoryMiB()
{
    QFile meminfo("/proc/meminfo");
    if (!meminfo.open(QIODevice::ReadOnly))
        return 1024;
    // The first line reads like "MemTotal: 16384000 kB"; simplified() squeezes the padding so the
    // number is field 1. 16384000 / 1024 = 16000 MiB, and nine tenths of it gives 14400.
    const auto line = meminfo.readLine().simplified().split(' ');
    // A node whose slurmd finds less than it is configured with is drained.
    return line.value(1).toLongLong() / 1024 * 9 / 10;
}

bool cgroupsUsable()
{
    if (::geteuid() != 0)
        return false;
    for (const auto& controller : cgroupControllers) {
        const auto path = QFile::encodeName("/sys/fs/cgroup/" + controller);
        // A machine with only the unified version 2 hierarchy has no such per-controller folders,
        // so the check fails there and the configuration falls back to linuxproc.
        if (::access((path + "/cgroup.procs").constData(), W_OK) != 0)
            return false;
    }
    return true;
}

QString userName()
{
    const passwd* entry = ::getpwuid(::geteuid());
    // A user id without a passwd entry, as in some containers, is given as its number.
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(::geteuid());
}

bool writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
        && file.setPermissions(permissions);
}

} // namespace

SlurmCluster::SlurmCluster() = default;

// Runs before folder_ is destroyed, so the daemons have ended by the time their files are deleted.
SlurmCluster::~SlurmCluster()
{
    stop();
}

QString SlurmCluster::missingPrograms()
{
    QStringList missing;
    for (const auto& program : programs) {
        if (findProgram(program).isEmpty())
            missing.append(program);
    }
    return missing.join(' ');
}

QString SlurmCluster::configFile() const
{
    return folder_.filePath("slurm.conf");
}

QString SlurmCluster::writeConfiguration(int nodes)
{
    const auto base = folder_.path();
    // MUNGE insists that its socket's folder lets everyone through and its key is private.
    if (!QDir().mkpath(base + "/munge") || !QDir().mkpath(base + "/state")
        || !QDir().mkpath(base + "/log")
        || !QFile::setPermissions(base + "/munge",
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup
                | QFile::ExeOther)
        || !QFile::setPermissions(base,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther))
        return "cannot create the cluster's folders";
    QFile random("/dev/urandom");
    if (!random.open(QIODevice::ReadOnly)
        || !writeFile(base + "/munge/key", random.read(128), QFile::ReadOwner | QFile::WriteOwner))
        return "cannot write the MUNGE key";

    cgroups_ = cgroupsUsable();
    QSet<quint16> ports;
    const auto cpus = QThread::idealThreadCount();
    const auto tag = QString("z%1").arg(::getpid());
    const auto user = userName();
    QStringList lines { "ClusterName=" + tag.toLower(), "SlurmctldHost=localhost(127.0.0.1)",
        QString("SlurmctldPort=%1").arg(freePort(&ports, firstPort_, lastPort_)), "SlurmUser=" + user,
        "SlurmdUser=" + user, "AuthType=auth/munge", "CredType=cred/munge",
        "AuthInfo=socket=" + base + "/munge/socket", "StateSaveLocation=" + base + "/state",
        "SlurmdSpoolDir=" + base + "/spool-%n", "SlurmctldPidFile=" + base + "/slurmctld.pid",
        "SlurmdPidFile=" + base + "/slurmd-%n.pid",
        "SlurmctldLogFile=" + base + "/log/slurmctld.log",
        "SlurmdLogFile=" + base + "/log/slurmd-%n.log", "SchedulerType=sched/backfill",
        // Jobs start as soon as they are submitted, not on the scheduler's next pass.
        "SchedulerParameters=batch_sched_delay=0", "SelectType=select/cons_tres",
        "SelectTypeParameters=CR_Core_Memory", "JobCompType=jobcomp/filetxt",
        "JobCompLoc=" + base + "/log/jobcomp", "JobAcctGatherType=jobacct_gather/none",
        "AccountingStorageType=accounting_storage/none", "MpiDefault=none",
        "ReturnToService=2", "KillWait=2", "MinJobAge=300",
        // The daemons listen on the addresses named here (loopback), not on every address.
        "CommunicationParameters=NoInAddrAny,NoCtldInAddrAny",
        cgroups_ ? "ProctrackType=proctrack/cgroup" : "ProctrackType=proctrack/linuxproc",
        cgroups_ ? "TaskPlugin=task/cgroup" : "TaskPlugin=task/none" };
    for (int i = 1; i <= nodes; ++i) {
        const auto name = QString("%1n%2").arg(tag).arg(i);
        nodes_.append(name);
        lines.append(QString("NodeName=%1 NodeAddr=127.0.0.1 Port=%2 CPUs=%3 RealMemory=%4")
                         .arg(name)
                         .arg(freePort(&ports, firstPort_, lastPort_))
                         .arg(cpus)
                         .arg(memoryMiB()));
    }
    lines.append("PartitionName=builds Nodes=" + nodes_.join(',')
        + " Default=YES MaxTime=INFINITE State=UP");
    const QStringList cgroupLines { "CgroupPlugin=cgroup/v1", "CgroupMountpoint=/sys/fs/cgroup",
        "ConstrainCores=yes", "ConstrainRAMSpace=yes" };
    const auto readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    if (!writeFile(configFile(), (lines.join('\n') + '\n').toUtf8(), readable)
        || !writeFile(base + "/cgroup.conf", (cgroupLines.join('\n') + '\n').toUtf8(), readable))
        return "cannot write the Slurm configuration";
    return {};
}

QString SlurmCluster::startDaemon(const QString& program, const QStringList& arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    // The count keeps the names of several slurmd apart: munged-0.out, slurmctld-1.out,
    // slurmd-2.out, slurmd-3.out. They lie in the log folder, so logs() picks up what a daemon
    // printed before it opened its own log.
    process->setStandardOutputFile(folder_.filePath("log/" + QFileInfo(program).fileName()
        + QString("-%1.out").arg(daemons_.size())));
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("SLURM_CONF", configFile());
    process->setProcessEnvironment(environment);
    process->start(findProgram(program), arguments);
    if (!process->waitForStarted(readyTimeoutMs))
        return program + " did not start: " + process->errorString();
    // Kept only once it runs, so waitFor() and stop() deal with started daemons alone, and the
    // index in the next output name grows by one.
    daemons_.push_back(std::move(process));
    return {};
}

// Tests the condition first, then whether a daemon has died, then the clock, so a crash is
// reported at once instead of after the full timeout. The limit is checked between calls of
// ready(), and a slow tool inside it can stretch the wait beyond 60 seconds.
QString SlurmCluster::waitFor(const QString& what, const std::function<bool()>& ready)
{
    QElapsedTimer clock;
    clock.start();
    while (!ready()) {
        for (const auto& daemon : daemons_) {
            if (daemon->state() == QProcess::NotRunning)
                return QString("%1 ended before %2:\n%3").arg(daemon->program(), what, logs());
        }
        if (clock.elapsed() > readyTimeoutMs)
            return QString("the cluster did not get %1 in time; its nodes:\n%2%3")
                .arg(what,
                    QString::fromLocal8Bit(tool("sinfo", { "-N", "-h", "-o", "%N %t %E" })),
                    logs());
        QThread::msleep(pollIntervalMs);
    }
    return {};
}

void SlurmCluster::setPortRange(quint16 first, quint16 last)
{
    firstPort_ = qMin(first, last);
    lastPort_ = qMax(first, last);
}

QString SlurmCluster::start(int nodes)
{
    const auto missing = missingPrograms();
    if (!missing.isEmpty())
        return "missing programs: " + missing;
    if (!folder_.isValid())
        return "no temporary folder";
    auto error = writeConfiguration(nodes);
    const auto base = folder_.path();
    if (error.isEmpty())
        error = startDaemon("munged",
            { "--foreground", "--force", "--socket=" + base + "/munge/socket",
                "--key-file=" + base + "/munge/key", "--log-file=" + base + "/log/munged.log",
                "--pid-file=" + base + "/munge/pid", "--seed-file=" + base + "/munge/seed" });
    // Slurm's daemons and tools authenticate through this socket, so it must exist before the
    // controller starts.
    if (error.isEmpty())
        error = waitFor("MUNGE's socket", [&] { return QFile::exists(base + "/munge/socket"); });
    if (error.isEmpty())
        error = startDaemon("slurmctld", { "-D", "-i", "-f", configFile() });
    // A slurmd started before the controller answers backs off for ever longer.
    if (error.isEmpty())
        error = waitFor("a controller that answers",
            [&] { return tool("scontrol", { "ping" }).contains("is UP"); });
    for (const auto& node : nodes_) {
        if (error.isEmpty())
            error = startDaemon("slurmd", { "-D", "-f", configFile(), "-N", node });
    }
    if (error.isEmpty())
        error = waitFor("every node idle", [&] {
            // Compares whole lines: a node that does not respond shows as "idle*" and is not
            // counted, nor is the empty piece after the last newline. With three nodes, "idle",
            // "idle", "idle*" gives 2 and the wait goes on. One partition means one line per node.
            const auto states = tool("sinfo", { "-h", "-N", "-o", "%t" }).split('\n');
            return states.count("idle") == nodes_.size();
        });
    // The error already holds the logs it needs, as waitFor() read them before the daemons are
    // ended here.
    if (!error.isEmpty())
        stop();
    return error;
}

void SlurmCluster::cancelJobs()
{
    // A job's slurmstepd outlives its slurmd: jobs end before the daemons do.
    if (daemons_.empty() || tool("squeue", { "-h", "-o", "%i" }).trimmed().isEmpty())
        return;
    tool("scancel", { "--user=" + userName() });
    // tool() also returns nothing when squeue fails, so a controller that no longer answers ends
    // this wait too. The result is ignored because the daemons are ended either way.
    waitFor("no job left", [&] { return tool("squeue", { "-h", "-o", "%i" }).trimmed().isEmpty(); });
}

void SlurmCluster::stop()
{
    cancelJobs();
    // Nodes first, so no slurmd is left waiting for a controller that is gone.
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
        auto& daemon = *it;
        if (daemon->state() == QProcess::NotRunning)
            continue;
        ::kill(static_cast<pid_t>(daemon->processId()), SIGTERM);
        // Each daemon gets 15 seconds to end by itself before SIGKILL, and is waited for before
        // the next is signalled, which keeps the order strict.
        if (!daemon->waitForFinished(stopTimeoutMs)) {
            daemon->kill();
            daemon->waitForFinished(stopTimeoutMs);
        }
    }
    // An empty list makes a second call, such as the destructor's after an explicit stop(), skip
    // the job check and the signals.
    daemons_.clear();
    // The nodes' control groups stay behind a node that ended.
    if (cgroups_) {
        // A control group is removed by rmdir on its folder, here for example
        // memory/slurm_z4242n1, and only once no process or child group is left in it, hence after
        // the daemons. A folder that is absent is passed over.
        for (const auto& controller : cgroupControllers) {
            for (const auto& node : nodes_)
                QDir("/sys/fs/cgroup/" + controller).rmdir("slurm_" + node);
        }
    }
}

QByteArray SlurmCluster::tool(const QString& program, const QStringList& arguments) const
{
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("SLURM_CONF", configFile());
    process.setProcessEnvironment(environment);
    process.start(findProgram(program), arguments);
    // A program that cannot start, a timeout and a non-zero exit code all give the same empty
    // result as a tool that printed nothing, so callers cannot tell them apart.
    if (!process.waitForFinished(toolTimeoutMs) || process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput();
}

QString SlurmCluster::logs() const
{
    QString text;
    QDir folder(folder_.filePath("log"));
    for (const auto& name : folder.entryList(QDir::Files)) {
        QFile file(folder.filePath(name));
        // Only the last 4000 bytes of each file are taken, to keep the error text readable while
        // showing what happened just before the failure.
        if (file.open(QIODevice::ReadOnly))
            text += "== " + name + "\n" + QString::fromLocal8Bit(file.readAll().right(4000));
    }
    return text;
}
