#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

namespace zelbuildd {

class Project;

struct BuildStep
{
    QString name;
    // As the target lists it; this is what the log shows.
    QStringList argv;
};

// One build as the queue hands it to a runner: the three steps of the target with every
// placeholder filled in, the folders they may write and the variables they get on top of
// the sandbox's clean environment.
struct BuildJob
{
    using Clock = std::chrono::steady_clock;

    Project* project = nullptr;
    std::vector<BuildStep> steps;
    // The project's source, stage and build folders (the build folder last), then the
    // owner's compile cache when there is one.
    QStringList writableFolders;
    QStringList environment;
    // The owner's compile cache (also among the writable folders) and its limit.
    QString cacheFolder;
    qint64 cacheBytes = 0;
    Clock::time_point deadline;
    std::chrono::seconds timeLimit { 0 };
    // The folders may move onto a disk of the build's own (they do not outlive it).
    bool ownDisk = true;
};

// Runs the steps of builds: here, in the sandbox on this machine, or as jobs on a cluster.
// Every runner ends each build in one of the same reasons, so a client sees the same log
// lines whichever runs it.
class BuildRunner
{
public:
    virtual ~BuildRunner() = default;

    // The CPUs one build may use; the build step's parallel jobs ({cpus}).
    virtual int cpusPerBuild() const = 0;
    // Empty when a trial build step ran where builds will run, else why it could not.
    virtual std::optional<QString> probe() = 0;
    // Runs the job's steps in turn and returns once they ended: empty when every step
    // succeeded, else the reason for the log. Returns early, with the reason "the service
    // stopped", once `stopping` is set.
    virtual QString run(const BuildJob& job, const std::atomic<bool>& stopping) = 0;
    // Called once the queue is done with what the project's build left (packed or not): the
    // runner lets go of whatever it kept for the build.
    virtual void release(const Project& /*project*/) { }
};

// The command line a step runs: `argv` with the job's variables put in front through env(1),
// so they are set inside the sandbox whichever environment it starts with.
QStringList withEnvironment(const QStringList& argv, const QStringList& environment);
QByteArray commandLine(const QStringList& argv);
// Empty while the build's folders (and `otherBytes` the runner keeps for it) stay within
// `diskBytes` and its compile cache within its own limit, else the reason to stop it.
QString diskExcess(const BuildJob& job, const QString& step, qint64 diskBytes, qint64 otherBytes);

// The reasons a build ends with, worded alike for every runner.
namespace reasons {
QString serviceStopped();
QString stepFailed(const QString& step, int exitCode);
QString stepCrashed(const QString& step);
QString timeLimitReached(const QString& step, std::chrono::seconds limit);
QString diskLimitReached(const QString& step, qint64 diskBytes);
QString cacheLimitReached(const QString& step, qint64 cacheBytes);
QString outOfMemory(const QString& step, qint64 memoryBytes);
QString serviceDiskFull(const QString& step);
} // namespace reasons

} // namespace zelbuildd
