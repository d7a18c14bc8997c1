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
    Clock::time_point deadline;
    std::chrono::seconds timeLimit { 0 };
};

// Runs the steps of builds: here, in the sandbox on this machine, or as jobs on a cluster.
// Every runner ends each build in one of the same reasons, so a client sees the same log
// lines whichever runs it.
class BuildRunner
{
public:
    virtual ~BuildRunner() = default;

    // Empty when a trial build step ran where builds will run, else why it could not.
    virtual std::optional<QString> probe() = 0;
    // Runs the job's steps in turn and returns once they ended: empty when every step
    // succeeded, else the reason for the log. Returns early, with the reason "the service
    // stopped", once `stopping` is set.
    virtual QString run(const BuildJob& job, const std::atomic<bool>& stopping) = 0;
};

// The command line a step runs: `argv` with the job's variables put in front through env(1),
// so they are set inside the sandbox whichever environment it starts with.
QStringList withEnvironment(const QStringList& argv, const QStringList& environment);
QByteArray commandLine(const QStringList& argv);

// The reasons a build ends with, worded alike for every runner.
namespace reasons {
QString serviceStopped();
QString stepFailed(const QString& step, int exitCode);
QString stepCrashed(const QString& step);
QString timeLimitReached(const QString& step, std::chrono::seconds limit);
QString diskLimitReached(const QString& step, qint64 diskBytes);
QString outOfMemory(const QString& step, qint64 memoryBytes);
} // namespace reasons

} // namespace zelbuildd
