#include "build/slurmrunner.h"

#include "build/buildqueue.h"
#include "store/project.h"
#include "build/sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <functional>
#include <future>

namespace zelbuildd {

namespace {

using Clock = BuildJob::Clock;

constexpr int pollIntervalMs = 250;
constexpr std::chrono::seconds diskCheckInterval { 1 };
// How long a cancelled job may take to end before the service stops waiting for it.
constexpr std::chrono::seconds cancelGrace { 60 };
// How long the trial job may wait for a node.
constexpr std::chrono::seconds trialLimit { 60 };
constexpr qint64 mebibyte = 1024 * 1024;
// A tool that has not answered by then is killed (sbatch waits up to a minute for a missing
// configuration file, and every tool for a controller that does not answer).
constexpr int toolTimeoutMs = 30000;
// In the project's folder while its job runs.
constexpr char jobLogName[] = "/job.log";
constexpr char jobStepName[] = "/job.step";

const QStringList endedStates { "COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "OUT_OF_MEMORY",
    "NODE_FAIL", "BOOT_FAIL", "DEADLINE", "PREEMPTED", "SPECIAL_EXIT", "REVOKED" };

QString shellQuoted(const QString& text)
{
    return '\'' + QString(text).replace('\'', "'\\''") + '\'';
}

QString shellLine(const QStringList& argv)
{
    QStringList quoted;
    for (const auto& argument : argv)
        quoted.append(shellQuoted(argument));
    return quoted.join(' ');
}

// The tools get the service's Slurm configuration and nothing else of its environment; the
// job inherits the same (sbatch exports its own environment), and the sandbox clears it for
// the steps anyway.
QStringList toolEnvironment()
{
    QStringList environment { "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG=C.UTF-8" };
    for (const char* name : { "SLURM_CONF", "SLURM_CLUSTERS" }) {
        if (qEnvironmentVariableIsSet(name))
            environment.append(QString("%1=%2").arg(name, qEnvironmentVariable(name)));
    }
    return environment;
}

QString firstLine(const QByteArray& text)
{
    return QString::fromLocal8Bit(text).trimmed().section('\n', 0, 0).trimmed();
}

// Runs one Slurm tool as a child of `parent`'s thread and hands its exit code (-1 when it
// could not start), output and errors to `done`.
using ToolDone = std::function<void(int exitCode, const QByteArray& output, const QString& errors)>;

void runTool(QObject* parent, const QString& program, const QStringList& arguments,
    const QByteArray& input, ToolDone done)
{
    auto* process = new QProcess(parent);
    process->setEnvironment(toolEnvironment());
    auto finish = std::make_shared<ToolDone>(std::move(done));
    QObject::connect(process, &QProcess::errorOccurred, process,
        [process, finish, program](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return;
            (*finish)(-1, {}, program + ": " + process->errorString());
            process->deleteLater();
        });
    QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
        process, [process, finish](int exitCode, QProcess::ExitStatus status) {
            const auto errors = firstLine(process->readAllStandardError());
            (*finish)(status == QProcess::NormalExit ? exitCode : -1,
                process->readAllStandardOutput(), errors);
            process->deleteLater();
        });
    auto* timeout = new QTimer(process);
    timeout->setSingleShot(true);
    QObject::connect(timeout, &QTimer::timeout, process, [process] { process->kill(); });
    timeout->start(toolTimeoutMs);
    process->start(program, arguments);
    if (!input.isEmpty())
        process->write(input);
    process->closeWriteChannel();
}

// The kernel's per-user process limit counts every process of the step's user on the node,
// other users' builds included. Where the node has a pids hierarchy of its own (cgroup v1:
// apart from the hierarchies Slurm tracks the job by, so leaving the job's group there
// escapes nothing), the job counts its build's processes in a group of its own, removed when
// the job ends; elsewhere the steps fall back to the per-user limit, and the log says so.
QStringList processGroupLines(int processes)
{
    return { "zel_pids=/sys/fs/cgroup/pids", "zel_group=",
        "zel_release() { [ -z \"$zel_group\" ] && return; echo $$ >\"$zel_pids/cgroup.procs\"; "
        "for zel_try in 1 2 3 4 5 6 7 8 9 10; do rmdir \"$zel_group\" 2>/dev/null && return; "
        "sleep 0.1; done; }",
        "trap zel_release EXIT", "trap 'exit 143' TERM INT HUP",
        "if [ -w \"$zel_pids/cgroup.procs\" ] && mkdir -p \"$zel_pids/zel-buildd\" 2>/dev/null; "
        "then",
        // Groups of jobs that were killed before they could remove their own; a group with
        // processes in it cannot be removed.
        "  for zel_stale in \"$zel_pids\"/zel-buildd/job-*; do rmdir \"$zel_stale\" 2>/dev/null; "
        "done",
        // Job ids repeat across clusters (and services) that share a node; the script's
        // process id does not while it runs.
        "  zel_new=\"$zel_pids/zel-buildd/job-$SLURM_JOB_ID-$$\"",
        QString("  mkdir \"$zel_new\" 2>/dev/null && echo %1 >\"$zel_new/pids.max\" && "
                "echo $$ >\"$zel_new/cgroup.procs\" && zel_group=$zel_new")
            .arg(processes),
        "fi",
        "[ -n \"$zel_group\" ] || echo \"zel-buildd: node $SLURMD_NODENAME gives the build no "
        "pids control group of its own; it shares the process limit of its user with every "
        "other build there\"" };
}

// The batch script of one build: the steps in turn, each wrapped by the sandbox, the step
// that runs noted in `stepFile` so the service can name it whatever ends the job.
QByteArray jobScript(const BuildJob& job, const Sandbox& sandbox, const QString& workingFolder,
    const QString& stepFile)
{
    const Project* project = job.project;
    QStringList lines { "#!/bin/sh",
        "echo \"zel-buildd: the build runs on node $SLURMD_NODENAME as Slurm job "
        "$SLURM_JOB_ID\"" };
    lines << processGroupLines(sandbox.limits().processes);
    if (!workingFolder.isEmpty())
        lines << "cd " + shellQuoted(workingFolder) + " || exit 1";
    for (const auto& step : job.steps) {
        const auto wrapped = [&](bool processesCounted) {
            return shellLine(sandbox.wrap(withEnvironment(step.argv, job.environment),
                project->folder(), job.writableFolders, workingFolder, nullptr, processesCounted));
        };
        lines << "echo " + shellQuoted(step.name) + " >" + shellQuoted(stepFile)
              << "printf '%s' " + shellQuoted(QString::fromUtf8(commandLine(step.argv)))
              << "if [ -n \"$zel_group\" ]; then " + wrapped(true) + "; else " + wrapped(false)
                + "; fi"
              << "status=$?"
              << "[ \"$status\" -eq 0 ] || exit \"$status\"";
    }
    return (lines.join('\n') + '\n').toUtf8();
}

// Follows one job from its submission to its end: reads its output into the project's log,
// cancels it when the build must stop, and reports how it ended.
class JobWatcher : public QObject
{
public:
    struct Outcome
    {
        QString reason;
        // What the submission failed with, when it did.
        QString submitError;
        bool submitted = false;
        bool started = false;
        std::optional<SlurmRunner::JobState> last;
    };

    JobWatcher(QObject* parent, const BuildJob& job, const std::atomic<bool>& stopping,
        const Sandbox& sandbox, const SlurmSetup& setup, std::promise<Outcome>* outcome)
        : QObject(parent)
        , job_(job)
        , stopping_(stopping)
        , sandbox_(sandbox)
        , setup_(setup)
        , outcome_(outcome)
        , logFile_(job.project->folder() + jobLogName)
        , stepFile_(job.project->folder() + jobStepName)
    {
        connect(&poll_, &QTimer::timeout, this, &JobWatcher::check);
        poll_.setInterval(pollIntervalMs);
    }

    void submit(const QString& workingFolder)
    {
        QFile::remove(logFile_);
        QFile::remove(stepFile_);
        const auto minutes = (job_.timeLimit.count() + 59) / 60 + 1;
        QStringList arguments { "--parsable", "--job-name=zel-" + job_.project->id(),
            "--output=" + logFile_, "--chdir=" + job_.project->folder(), "--nodes=1",
            "--ntasks=1", QString("--cpus-per-task=%1").arg(setup_.cpus),
            QString("--time=%1").arg(minutes), "--no-requeue" };
        if (setup_.memoryBytes > 0)
            arguments << QString("--mem=%1").arg(setup_.memoryBytes / mebibyte);
        if (!setup_.partition.isEmpty())
            arguments << "--partition=" + setup_.partition;
        runTool(this, "sbatch", arguments,
            jobScript(job_, sandbox_, workingFolder, stepFile_),
            [this](int exitCode, const QByteArray& output, const QString& errors) {
                submitted(exitCode, output, errors);
            });
    }

private:
    void submitted(int exitCode, const QByteArray& output, const QString& errors)
    {
        jobId_ = QString::fromLatin1(output).trimmed().section(';', 0, 0);
        bool numeric = false;
        jobId_.toLongLong(&numeric);
        if (exitCode != 0 || !numeric) {
            result_.submitError = errors.isEmpty() ? QString("sbatch gave no job id") : errors;
            end("the cluster refused the build's job: " + result_.submitError);
            return;
        }
        result_.submitted = true;
        job_.project->setJobId(jobId_);
        poll_.start();
        check();
    }

    void check()
    {
        readLog();
        if (cancelReason_.isEmpty())
            cancelIfDue();
        else if (Clock::now() >= cancelGiveUp_)
            end(cancelReason_);
        if (!ended_ && !querying_)
            query();
    }

    void cancelIfDue()
    {
        QString reason;
        if (stopping_)
            reason = reasons::serviceStopped();
        else if (job_.project->cancelRequested())
            reason = cancelledByOwner;
        else if (Clock::now() >= job_.deadline)
            reason = reasons::timeLimitReached(currentStep(), job_.timeLimit);
        else
            reason = diskExcess();
        if (reason.isEmpty())
            return;
        cancelReason_ = reason;
        cancelGiveUp_ = Clock::now() + cancelGrace;
        runTool(this, "scancel", { jobId_ }, {}, [](int, const QByteArray&, const QString&) {});
    }

    // The job's log file counts as the build's disk too.
    QString diskExcess()
    {
        if (Clock::now() < nextDiskCheck_)
            return {};
        nextDiskCheck_ = Clock::now() + diskCheckInterval;
        return zelbuildd::diskExcess(
            job_, currentStep(), sandbox_.limits().diskBytes, QFileInfo(logFile_).size());
    }

    void query()
    {
        querying_ = true;
        runTool(this, "scontrol", { "show", "job", "-o", jobId_ }, {},
            [this](int exitCode, const QByteArray& output, const QString& errors) {
                querying_ = false;
                if (exitCode == 0) {
                    if (const auto state = SlurmRunner::parseJobLine(output))
                        observe(*state);
                } else if (errors.contains("Invalid job id")) {
                    queryAccounting();
                }
            });
    }

    // The controller forgets an ended job after MinJobAge; the job completion log keeps it.
    void queryAccounting()
    {
        querying_ = true;
        runTool(this, "sacct",
            { "-c", "-P", "-n", "-o", "State,ExitCode,NodeList", "-j", jobId_ }, {},
            [this](int exitCode, const QByteArray& output, const QString& errors) {
                querying_ = false;
                const auto state
                    = exitCode == 0 ? SlurmRunner::parseAccountingLine(output) : std::nullopt;
                if (state)
                    observe(*state);
                else
                    end("the cluster no longer knows the build's job " + jobId_
                        + (errors.isEmpty() ? QString() : ": " + errors));
            });
    }

    void observe(const SlurmRunner::JobState& state)
    {
        result_.last = state;
        if (state.state != "PENDING")
            result_.started = true;
        if (!endedStates.contains(state.state))
            return;
        end(reasonFor(state));
    }

    QString reasonFor(const SlurmRunner::JobState& state) const
    {
        if (stopping_)
            return reasons::serviceStopped();
        if (state.state == "COMPLETED" && state.exitCode == 0)
            return {};
        if (!cancelReason_.isEmpty())
            return cancelReason_;
        const auto step = currentStep();
        if (state.state == "OUT_OF_MEMORY")
            return reasons::outOfMemory(step, setup_.memoryBytes);
        if (state.state == "TIMEOUT")
            return reasons::timeLimitReached(step, job_.timeLimit);
        if (state.state == "FAILED" || state.state == "COMPLETED") {
            if (state.signal != 0 && state.exitCode == 0)
                return reasons::stepCrashed(step);
            return reasons::stepFailed(step, state.exitCode);
        }
        if (state.state == "CANCELLED")
            return QString("the %1 step was stopped: the build's job was cancelled on the "
                           "cluster")
                .arg(step);
        return QString("the %1 step was stopped: the cluster ended the build's job as %2")
            .arg(step, state.state);
    }

    QString currentStep() const
    {
        QFile file(stepFile_);
        const auto name
            = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.read(64)).trimmed() : QString();
        if (!name.isEmpty())
            return name;
        return job_.steps.empty() ? QString("first") : job_.steps.front().name;
    }

    // Only the newest part matters: the project keeps no more than that.
    void readLog()
    {
        QFile file(logFile_);
        if (!file.open(QIODevice::ReadOnly))
            return;
        const qint64 size = file.size();
        if (size <= logRead_)
            return;
        logRead_ = std::max(logRead_, size - BoundedLog::capacity);
        if (!file.seek(logRead_))
            return;
        const auto text = file.read(size - logRead_);
        logRead_ += text.size();
        job_.project->appendLog(text);
    }

    void end(const QString& reason)
    {
        if (ended_)
            return;
        ended_ = true;
        poll_.stop();
        readLog();
        QFile::remove(logFile_);
        QFile::remove(stepFile_);
        result_.reason = reason;
        outcome_->set_value(result_);
        deleteLater();
    }

    const BuildJob& job_;
    const std::atomic<bool>& stopping_;
    const Sandbox& sandbox_;
    const SlurmSetup& setup_;
    std::promise<Outcome>* outcome_;
    Outcome result_;
    const QString logFile_;
    const QString stepFile_;
    QString jobId_;
    QTimer poll_;
    bool querying_ = false;
    bool ended_ = false;
    qint64 logRead_ = 0;
    QString cancelReason_;
    Clock::time_point cancelGiveUp_;
    Clock::time_point nextDiskCheck_ = Clock::now();
};

JobWatcher::Outcome watch(QObject* context, const BuildJob& job,
    const std::atomic<bool>& stopping, const Sandbox& sandbox, const SlurmSetup& setup,
    const QString& workingFolder)
{
    std::promise<JobWatcher::Outcome> outcome;
    auto ended = outcome.get_future();
    QMetaObject::invokeMethod(
        context,
        [&] {
            auto* watcher = new JobWatcher(context, job, stopping, sandbox, setup, &outcome);
            watcher->submit(workingFolder);
        },
        Qt::QueuedConnection);
    return ended.get();
}

QString trialRefusal(const JobWatcher::Outcome& outcome, const QString& log,
    const SlurmSetup& setup)
{
    const auto& error = outcome.submitError;
    if (!outcome.submitted) {
        if (error.startsWith("sbatch: ") && !error.contains("error"))
            return "the Slurm tools cannot be started (" + error
                + "); install slurm-client on this host";
        if (error.contains("Unable to contact slurm controller"))
            return QString("no Slurm controller answers (%1; SLURM_CONF is %2)")
                .arg(error,
                    qEnvironmentVariableIsSet("SLURM_CONF") ? qEnvironmentVariable("SLURM_CONF")
                                                            : QString("not set"));
        // sbatch: "Memory ... can not be satisfied" when no node has that much memory.
        if (error.contains("can not be satisfied"))
            return QString("no node of the partition has the --build-memory of %1 MiB (%2)")
                .arg(setup.memoryBytes / mebibyte)
                .arg(error);
        if (error.contains("invalid partition"))
            return QString("the cluster has no partition %1 (%2)")
                .arg(setup.partition.isEmpty() ? QString("by default") : setup.partition, error);
        return "the cluster refused a trial job: " + error;
    }
    if (!outcome.started)
        return QString("no node took the trial job within %1 s (is a slurmd of the partition "
                       "up?)")
            .arg(trialLimit.count());
    if (!outcome.reason.isEmpty() && log.isEmpty())
        return "the trial job ended before it wrote to the work folder " + setup.workFolder
            + " (" + outcome.reason + "); every node must mount it at the same path";
    if (log.isEmpty())
        return "the trial job's output did not reach the work folder " + setup.workFolder
            + ": every node must mount it at the same path";
    if (!outcome.reason.isEmpty())
        return "a trial job could not run a sandboxed step (" + outcome.reason + "): "
            + log.trimmed().right(400).replace('\n', "; ")
            + ". Every node needs bwrap, prlimit and setpriv"
            + (setup.compileCache ? " and ccache (or start with --no-compile-cache)" : "");
    return {};
}

// Cancels the jobs, then asks after them in rounds until the cluster says each one ended.
class CancelWatcher : public QObject
{
public:
    CancelWatcher(QObject* parent, const QStringList& jobIds, std::promise<void>* done)
        : QObject(parent)
        , remaining_(jobIds)
        , done_(done)
        , giveUp_(Clock::now() + cancelGrace)
    {
        poll_.setSingleShot(true);
        poll_.setInterval(pollIntervalMs);
        connect(&poll_, &QTimer::timeout, this, &CancelWatcher::askRound);
        runTool(this, "scancel", remaining_, {},
            [this](int, const QByteArray&, const QString&) { askRound(); });
    }

private:
    void askRound()
    {
        if (remaining_.isEmpty() || Clock::now() >= giveUp_) {
            done_->set_value();
            deleteLater();
            return;
        }
        asking_ = remaining_.size();
        for (const auto& id : QStringList(remaining_)) {
            runTool(this, "scontrol", { "show", "job", "-o", id }, {},
                [this, id](int exitCode, const QByteArray& output, const QString&) {
                    const auto state
                        = exitCode == 0 ? SlurmRunner::parseJobLine(output) : std::nullopt;
                    if (exitCode != 0 || (state && endedStates.contains(state->state)))
                        remaining_.removeAll(id);
                    if (--asking_ == 0)
                        poll_.start();
                });
        }
    }

    QStringList remaining_;
    std::promise<void>* done_;
    const Clock::time_point giveUp_;
    QTimer poll_;
    int asking_ = 0;
};

void cancelAndWatch(QObject* context, const QStringList& jobIds, std::promise<void>* done)
{
    new CancelWatcher(context, jobIds, done);
}

} // namespace

SlurmRunner::SlurmRunner(const Sandbox& sandbox, const SlurmSetup& setup)
    : sandbox_(sandbox)
    , setup_(setup)
    , context_(std::make_unique<QObject>())
{
    context_->moveToThread(&thread_);
    thread_.start();
}

SlurmRunner::~SlurmRunner()
{
    QThread* home = QThread::currentThread();
    QMetaObject::invokeMethod(
        context_.get(),
        [this, home] {
            qDeleteAll(context_->children());
            context_->moveToThread(home);
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

QString SlurmRunner::run(const BuildJob& job, const std::atomic<bool>& stopping)
{
    return watch(context_.get(), job, stopping, sandbox_, setup_, job.project->buildFolder())
        .reason;
}

std::optional<QString> SlurmRunner::probe()
{
    const auto configuration = qEnvironmentVariableIsSet("SLURM_CONF")
        ? qEnvironmentVariable("SLURM_CONF")
        : QString("/etc/slurm/slurm.conf");
    if (!QFileInfo(configuration).isFile())
        return QString("there is no Slurm configuration %1 (set SLURM_CONF to the cluster's "
                       "slurm.conf)")
            .arg(configuration);
    const auto folder = setup_.workFolder + "/.trial";
    QDir(folder).removeRecursively();
    if (!QDir().mkpath(folder))
        return "cannot create " + folder;
    Project trial("trial", {}, folder, Target(), {});
    BuildJob job;
    job.project = &trial;
    job.steps = { { "trial", { "true" } } };
    if (setup_.compileCache)
        job.steps.push_back({ "ccache", { "ccache", "--version" } });
    job.timeLimit = trialLimit;
    job.deadline = Clock::now() + trialLimit;
    const std::atomic<bool> stopping { false };
    const auto outcome = watch(context_.get(), job, stopping, sandbox_, setup_, {});
    QDir(folder).removeRecursively();
    const auto refusal
        = trialRefusal(outcome, QString::fromUtf8(trial.snapshot().log), setup_);
    if (refusal.isEmpty())
        return std::nullopt;
    return refusal;
}

void SlurmRunner::cancelJobs(const QStringList& jobIds)
{
    if (jobIds.isEmpty())
        return;
    std::promise<void> done;
    auto ended = done.get_future();
    QMetaObject::invokeMethod(
        context_.get(), [&] { cancelAndWatch(context_.get(), jobIds, &done); },
        Qt::QueuedConnection);
    ended.get();
}

void SlurmRunner::removeLeftovers(const QString& projectFolder)
{
    QFile::remove(projectFolder + jobLogName);
    QFile::remove(projectFolder + jobStepName);
}

std::optional<SlurmRunner::JobState> SlurmRunner::parseJobLine(const QByteArray& line)
{
    static const QRegularExpression state(R"((?:^|\s)JobState=(\S+))");
    static const QRegularExpression exit(R"((?:^|\s)ExitCode=(\d+):(\d+))");
    static const QRegularExpression host(R"((?:^|\s)BatchHost=(\S+))");
    const auto text = QString::fromUtf8(line);
    const auto stateMatch = state.match(text);
    if (!stateMatch.hasMatch())
        return std::nullopt;
    JobState job;
    job.state = stateMatch.captured(1);
    const auto exitMatch = exit.match(text);
    job.exitCode = exitMatch.captured(1).toInt();
    job.signal = exitMatch.captured(2).toInt();
    job.node = host.match(text).captured(1);
    return job;
}

std::optional<SlurmRunner::JobState> SlurmRunner::parseAccountingLine(const QByteArray& line)
{
    const auto fields = QString::fromUtf8(line).trimmed().section('\n', 0, 0).split('|');
    if (fields.size() < 2 || fields[0].isEmpty())
        return std::nullopt;
    JobState job;
    job.state = fields[0].section(' ', 0, 0);
    const auto codes = fields[1].split(':');
    job.exitCode = codes.value(0).toInt();
    job.signal = codes.value(1).toInt();
    job.node = fields.value(2);
    return job;
}

} // namespace zelbuildd
