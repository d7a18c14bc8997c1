#pragma once

#include "build/controlgroups.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace zelbuildd {

// What one build may use. The kernel holds each build to its memory and processes through
// a control group of its own where one can be made; prlimit holds each step to the file
// size, address space and CPU time (and to the processes, counted per user, where no group
// can be made); the build queue watches the disk.
struct StepLimits
{
    int processes = 512;
    qint64 memoryBytes = qint64(4) * 1024 * 1024 * 1024;
    qint64 fileBytes = qint64(2) * 1024 * 1024 * 1024;
    qint64 addressSpaceBytes = qint64(8) * 1024 * 1024 * 1024;
    int cpuSeconds = 600;
    qint64 diskBytes = qint64(4) * 1024 * 1024 * 1024;
    // What the installed files may hold, by apparent size, to be packed for download.
    qint64 stageBytes = qint64(4) * 1024 * 1024 * 1024;
    qint64 stageFiles = 100000;
    // The step's writable scratch folder (/tmp, also HOME and TMPDIR) and /dev/shm: file
    // systems in memory with these sizes.
    qint64 scratchBytes = qint64(1024) * 1024 * 1024;
    qint64 sharedMemoryBytes = qint64(64) * 1024 * 1024;
};

// Runs build steps through bubblewrap: new mount, PID, IPC, UTS and network namespaces
// (and a user namespace when the service is not root), a root of the sandbox's own holding
// only a minimal read-only system (/usr, the library and program folders, a few files of
// /etc, the processor list of /sys), a writable scratch /tmp and /dev/shm of fixed sizes,
// and the project's source, build and stage folders bound writable at their own paths;
// a clean environment. As root the step then drops to an unprivileged user with no
// capabilities. The PID namespace ends every process of a step with it.
class Sandbox
{
public:
    struct Setup
    {
        bool enabled = true;
        QString workFolder;
        // Files no step may read (users file, TLS key and certificate).
        QStringList secretFiles;
        StepLimits limits;
        // Where builds get control groups of their own; none when null or unusable.
        const ControlGroups* groups = nullptr;
        // Each build's folders on a file system of its disk limit's size (root only).
        bool volumes = false;
    };

    explicit Sandbox(const Setup& setup);

    // Empty when a trial step ran in the sandbox, else why it could not.
    std::optional<QString> probe() const;
    bool enabled() const { return setup_.enabled; }
    const StepLimits& limits() const { return setup_.limits; }
    // The control groups of a build, when builds get them; else null, and `error` says why
    // when they should have.
    std::unique_ptr<BuildGroup> makeGroup(const QString& name, QString* error) const;
    bool groupsBuilds() const { return setup_.groups && setup_.groups->usable(); }
    bool usesVolumes() const { return setup_.volumes; }

    // The command line that runs `argv` confined to these project folders, in `group` when
    // there is one. `processesCounted`: the caller has put the step in a group that counts
    // the build's processes (on a cluster node), so no per-user process limit is set.
    QStringList wrap(const QStringList& argv, const QString& projectFolder,
        const QStringList& writableFolders, const QString& workingFolder,
        const BuildGroup* group = nullptr, bool processesCounted = false) const;
    // Gives the step's user the project folders it builds in (a no-op unless root).
    bool handOver(const QStringList& folders) const;
    // The environment of every step, sandboxed or not.
    static QStringList environment();

private:
    QStringList confinement(const QString& projectFolder, const QStringList& writableFolders,
        const QString& workingFolder) const;
    QStringList limitCommand(bool inGroup) const;

    Setup setup_;
    const bool asRoot_;
};

} // namespace zelbuildd
