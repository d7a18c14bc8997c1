#pragma once

#include "build/buildrunner.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zelbuildd {

class BuildGroup;
class BuildVolume;
class Sandbox;

// Runs each step as a sandboxed child process of the service, on this machine, without a
// shell; a step that runs past the deadline or over the disk limit is killed with every
// process it started.
class LocalRunner : public BuildRunner
{
public:
    LocalRunner(const Sandbox& sandbox, int cpus);
    ~LocalRunner() override;

    // Holds `bytes` on the owner's disk quota while the returned hold lives; null when the
    // quota leaves no room for them.
    using DiskRoom = std::function<std::shared_ptr<void>(const QString& owner, qint64 bytes)>;
    // Set before the first build runs. Without it a build's files are moved onto its own
    // disk whatever the quota leaves.
    void setDiskRoom(DiskRoom room) { diskRoom_ = std::move(room); }

    int cpusPerBuild() const override { return cpus_; }
    std::optional<QString> probe() override;
    QString run(const BuildJob& job, const std::atomic<bool>& stopping) override;
    void release(const Project& project) override;

private:
    // Empty on success, otherwise the reason for the log.
    QString runStep(const BuildJob& job, const BuildStep& step, const std::atomic<bool>& stopping,
        const BuildGroup* group);

    QString runSteps(const BuildJob& job, const std::atomic<bool>& stopping,
        const BuildGroup* group, const BuildVolume* volume);
    // The build's own disk, with its files moved onto it; null when it gets none.
    std::unique_ptr<BuildVolume> makeVolume(Project& project, QString* error);

    const Sandbox& sandbox_;
    const int cpus_;
    DiskRoom diskRoom_;
    // The disk of each build that has one, until the queue has packed what it installed.
    std::mutex volumesMutex_;
    std::map<const Project*, std::unique_ptr<BuildVolume>> volumes_;
};

} // namespace zelbuildd
