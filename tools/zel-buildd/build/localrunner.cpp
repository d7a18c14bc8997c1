#include "build/localrunner.h"

#include "archive/archive.h"
#include "build/buildqueue.h"
#include "build/buildvolume.h"
#include "build/sandbox.h"
#include "store/project.h"

#include <QProcess>

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

namespace zelbuildd {

namespace {

using Clock = BuildJob::Clock;

constexpr int startTimeoutMs = 30000;
constexpr int outputPollMs = 200;
constexpr std::chrono::seconds diskCheckInterval { 1 };
// Less than this left on a build's disk counts as full.
constexpr qint64 diskFullBytes = 1024 * 1024;

// Marks every descriptor above stderr close-on-exec, so the step starts with 0-2 only: the
// service's sockets and pipes (and whatever a library opened without the flag) stay behind.
// Marking instead of closing keeps QProcess's own start-up pipe working until the exec.
void keepOnlyStandardDescriptors()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    const long highest = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < highest; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Runs in the child between fork and exec. Each step leads a process group of its own, so
// stopping a step also stops the compilers and tools it started. The server ignores SIGPIPE
// for its sockets; a build's pipelines need the default back.
void prepareStepChild()
{
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    keepOnlyStandardDescriptors();
}

class StepProcess : public QProcess
{
public:
    StepProcess()
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        setChildProcessModifier(prepareStepChild);
#endif
    }

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    void setupChildProcess() override { prepareStepChild(); }
#endif
};

// `group` is the step's own process id, taken when it started: once Qt has reaped the step,
// processId() is 0, and kill(0, ...) would end every process of the service's own group (and
// whoever started it). A step that has ended leaves its group to the sandbox's PID namespace
// and the build's control group.
void stopGroup(StepProcess* process, pid_t group)
{
    if (group > 1 && process->state() != QProcess::NotRunning)
        ::kill(-group, SIGKILL);
    process->waitForFinished(-1);
}

} // namespace

LocalRunner::LocalRunner(const Sandbox& sandbox, int cpus)
    : sandbox_(sandbox)
    , cpus_(cpus)
{
}

LocalRunner::~LocalRunner() = default;

void LocalRunner::release(const Project& project)
{
    std::unique_ptr<BuildVolume> volume;
    {
        std::lock_guard<std::mutex> lock(volumesMutex_);
        const auto found = volumes_.find(&project);
        if (found == volumes_.end())
            return;
        volume = std::move(found->second);
        volumes_.erase(found);
    }
}

std::optional<QString> LocalRunner::probe()
{
    return sandbox_.probe();
}

QString LocalRunner::run(const BuildJob& job, const std::atomic<bool>& stopping)
{
    QString groupError;
    // Whatever a step leaves running ends with the group, when the build ends.
    const auto group = sandbox_.makeGroup(job.project->id(), &groupError);
    if (sandbox_.groupsBuilds() && !group)
        return "cannot make the build's control group: " + groupError;
    const BuildVolume* volume = nullptr;
    if (sandbox_.usesVolumes() && job.ownDisk) {
        QString volumeError;
        auto made = makeVolume(*job.project, &volumeError);
        if (!made && !volumeError.isEmpty())
            return "cannot give the build its disk: " + volumeError;
        volume = made.get();
        if (made) {
            std::lock_guard<std::mutex> lock(volumesMutex_);
            volumes_[job.project] = std::move(made);
        }
    }
    return runSteps(job, stopping, group.get(), volume);
}

// Moving the files copies them first: until the originals go, they take their disk twice.
// The copy is held on the owner's quota meanwhile; where the quota leaves no room for it,
// the build keeps its files where they are and its disk is measured instead.
std::unique_ptr<BuildVolume> LocalRunner::makeVolume(Project& project, QString* error)
{
    std::shared_ptr<void> copyRoom;
    if (diskRoom_) {
        copyRoom = diskRoom_(project.owner(), diskUsage(project.buildFolders()));
        if (!copyRoom) {
            project.appendLog("zel-buildd: your disk quota leaves no room to move the build "
                              "onto a disk of its own; its disk use is measured once a "
                              "second instead\n");
            return nullptr;
        }
    }
    return BuildVolume::make(
        project.folder(), project.buildFolders(), sandbox_.limits().diskBytes, error);
}

QString LocalRunner::runSteps(const BuildJob& job, const std::atomic<bool>& stopping,
    const BuildGroup* group, const BuildVolume* volume)
{
    for (const auto& step : job.steps) {
        const auto failure = runStep(job, step, stopping, group);
        if (failure.isEmpty())
            continue;
        // A step that failed on a full disk failed for its limit.
        if (volume && volume->freeBytes() < diskFullBytes && !stopping
            && !job.project->cancelRequested())
            return reasons::diskLimitReached(step.name, sandbox_.limits().diskBytes);
        if (!volume && diskIsFull(job.project->folder()) && !stopping
            && !job.project->cancelRequested())
            return reasons::serviceDiskFull(step.name);
        return failure;
    }
    return {};
}

QString LocalRunner::runStep(const BuildJob& job, const BuildStep& step,
    const std::atomic<bool>& stopping, const BuildGroup* group)
{
    Project* project = job.project;
    project->appendLog(commandLine(step.argv));
    const auto argv = sandbox_.wrap(withEnvironment(step.argv, job.environment),
        project->folder(), job.writableFolders, project->buildFolder(), group);
    const auto killedBefore = group ? group->outOfMemoryKills() : 0;
    const auto refusedBefore = group ? group->refusedForks() : 0;
    StepProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(project->buildFolder());
    process.setEnvironment(Sandbox::environment());
    process.setProgram(argv.first());
    process.setArguments(argv.mid(1));
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(startTimeoutMs))
        return QString("the %1 step could not start %2: %3")
            .arg(step.name, step.argv.first(), process.errorString());
    const auto processGroup = static_cast<pid_t>(process.processId());

    bool timedOut = false;
    bool cancelled = false;
    QString overDisk;
    auto nextDiskCheck = Clock::now();
    while (process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(outputPollMs);
        project->appendLog(process.readAll());
        timedOut = Clock::now() >= job.deadline;
        cancelled = stopping || project->cancelRequested();
        if (Clock::now() >= nextDiskCheck) {
            overDisk = diskExcess(job, step.name, sandbox_.limits().diskBytes, 0);
            nextDiskCheck = Clock::now() + diskCheckInterval;
        }
        if (timedOut || cancelled || !overDisk.isEmpty())
            stopGroup(&process, processGroup);
    }
    project->appendLog(process.readAll());
    if (group && group->refusedForks() > refusedBefore)
        project->appendLog(QString("zel-buildd: the build reached its limit of %1 processes; "
                                   "the system refused it more\n")
                               .arg(sandbox_.limits().processes)
                               .toUtf8());

    if (group && group->outOfMemoryKills() > killedBefore)
        return reasons::outOfMemory(step.name, sandbox_.limits().memoryBytes);
    if (!overDisk.isEmpty())
        return overDisk;
    if (cancelled && !stopping)
        return cancelledByOwner;
    if (cancelled)
        return reasons::serviceStopped();
    if (timedOut)
        return reasons::timeLimitReached(step.name, job.timeLimit);
    if (process.exitStatus() != QProcess::NormalExit)
        return reasons::stepCrashed(step.name);
    if (process.exitCode() != 0)
        return reasons::stepFailed(step.name, process.exitCode());
    return {};
}

} // namespace zelbuildd
