#pragma once

#include "build/buildrunner.h"

#include <QThread>

#include <memory>

namespace zelbuildd {

class Sandbox;

// Where the cluster runner sends its jobs and what each may take. The Slurm tools read the
// cluster's configuration from SLURM_CONF, as they do for a person at a terminal.
struct SlurmSetup
{
    // Empty: the cluster's default partition.
    QString partition;
    int cpus = 1;
    // Empty when the partition's default applies.
    qint64 memoryBytes = 0;
    // The work folder; every node must mount it at the same path.
    QString workFolder;
    // The trial job then checks that the nodes have ccache.
    bool compileCache = false;
};

// Runs each build as one batch job on a Slurm cluster, driven by its command-line tools:
// sbatch submits a script that runs the three steps in turn on the node, each wrapped by
// the same sandbox as a local step; scontrol (sacct once the controller forgot the job)
// tells its state; scancel ends it. The tools run as child processes of one thread with an
// event loop of its own, so no call waits on the cluster; the build's thread only waits for
// its build to end. The job's output file, in the project's folder, is the build log and is
// read into the project as it grows.
class SlurmRunner : public BuildRunner
{
public:
    SlurmRunner(const Sandbox& sandbox, const SlurmSetup& setup);
    ~SlurmRunner() override;

    // A trial job that runs a sandboxed step on a node; the refusal names what is missing.
    int cpusPerBuild() const override { return setup_.cpus; }
    std::optional<QString> probe() override;
    QString run(const BuildJob& job, const std::atomic<bool>& stopping) override;
    // Cancels jobs a previous run of the service left behind, and returns once the cluster
    // has ended them (or gave no answer in time).
    void cancelJobs(const QStringList& jobIds);
    // Removes the job's output and step files a cut build left in its project's folder.
    static void removeLeftovers(const QString& projectFolder);

    // Reads the known keys of one `scontrol show job -o` line (values may hold blanks).
    struct JobState
    {
        QString state;
        int exitCode = 0;
        int signal = 0;
        QString node;
    };
    static std::optional<JobState> parseJobLine(const QByteArray& line);
    // The same from `sacct -c -P -n -o State,ExitCode,NodeList` (state "CANCELLED by 0").
    static std::optional<JobState> parseAccountingLine(const QByteArray& line);

private:
    const Sandbox& sandbox_;
    const SlurmSetup setup_;
    QThread thread_;
    // Lives in thread_; the parent of every job's watcher.
    std::unique_ptr<QObject> context_;
};

} // namespace zelbuildd
