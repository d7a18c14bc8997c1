#pragma once

#include "build/buildoptions.h"
#include "build/targets.h"
#include "store/workspaces.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zelbuildd {

enum class BuildStatus
{
    Queued,
    Building,
    Finished,
    Failed,
    // Ended by its owner's cancel: an end, like Failed, told apart from a failure.
    Cancelled
};

QString statusName(BuildStatus status);
// Every state, in the order the service lists them.
constexpr BuildStatus allBuildStatuses[] = { BuildStatus::Queued, BuildStatus::Building,
    BuildStatus::Finished, BuildStatus::Failed, BuildStatus::Cancelled };
inline bool hasEnded(BuildStatus status)
{
    return status == BuildStatus::Finished || status == BuildStatus::Failed
        || status == BuildStatus::Cancelled;
}

// The last log line of a build its owner cancelled.
constexpr char cancelledByOwner[] = "the build was cancelled by its owner";

// Build output keeps only its newest part, so a chatty build cannot grow a status reply
// (and the server's memory) without bound.
class BoundedLog
{
public:
    static constexpr int capacity = 256 * 1024;

    void append(const QByteArray& text);
    QByteArray text() const { return text_; }
    // Bytes appended since the log began, the ones cut off included: where its text ends.
    qint64 end() const { return end_; }

private:
    QByteArray text_;
    qint64 end_ = 0;
};

// One uploaded project: its folders below the work folder, its target and the state the
// HTTP threads read while a build thread writes it.
class Project
{
public:
    Project(const QString& id, const QString& owner, const QString& folder, const Target& target,
        const QString& toolkitVersion);

    QString id() const { return id_; }
    // The user who uploaded it; nobody else learns that it exists.
    QString owner() const { return owner_; }
    const Target& target() const { return target_; }
    QString toolkitVersion() const { return toolkitVersion_; }
    // The name the client gave its archive, reduced to a safe file-name stem;
    // the project id when it gave none.
    QString displayName() const { return displayName_.isEmpty() ? id_ : displayName_; }
    void setDisplayName(const QString& name) { displayName_ = name; }
    // What the upload asks of the build; the result's paths are relative to its prefix.
    const BuildOptions& buildOptions() const { return buildOptions_; }
    void setBuildOptions(const BuildOptions& options) { buildOptions_ = options; }
    QString installPrefix() const { return buildOptions_.installPrefix; }
    // The workspace the build runs in, and what its upload changes there; none for a build
    // in the project's own folders.
    const WorkspaceChange& workspaceChange() const { return workspaceChange_; }
    void setWorkspaceChange(const WorkspaceChange& change) { workspaceChange_ = change; }
    QString folder() const { return folder_; }
    // Where the upload is unpacked: the source tree itself, or what a workspace's tree takes in.
    QString uploadFolder() const { return folder_ + "/src"; }
    // The source tree and build folder the steps run in: the project's own, or its
    // workspace's, which outlive the project.
    QString sourceFolder() const
    {
        return workspaceChange_.workspace ? workspaceChange_.workspace->sourceFolder()
                                          : uploadFolder();
    }
    QString buildFolder() const
    {
        return workspaceChange_.workspace ? workspaceChange_.workspace->buildFolder()
                                          : folder_ + "/build";
    }
    QString stageFolder() const { return folder_ + "/stage"; }
    QString outputFolder() const { return folder_ + "/out"; }
    // The folders a build step may write, the build folder last.
    QStringList buildFolders() const { return { sourceFolder(), stageFolder(), buildFolder() }; }
    // The build's folders inside the project's own, removed once the build has ended.
    QStringList ownBuildFolders() const
    {
        return { uploadFolder(), stageFolder(), folder_ + "/build" };
    }

    struct Snapshot
    {
        BuildStatus status = BuildStatus::Queued;
        QByteArray log;
        QStringList binaries;
        // When the build finished or failed; invalid before.
        QDateTime ended;
        qint64 diskBytes = 0;
        // When the upload was accepted; invalid for records older than the field.
        QDateTime created;
        // The cluster's id of the job that runs the build; empty for a local build.
        QString jobId;
        // BoundedLog::end() of `log`.
        qint64 logEnd = 0;
    };
    Snapshot snapshot() const;
    struct Progress
    {
        BuildStatus status = BuildStatus::Queued;
        qint64 logEnd = 0;
    };
    // What a waiting status request compares, without copying the log.
    Progress progress() const;
    // Empty unless `name` is one of the finished binaries: download names never become
    // paths on their own.
    QString binaryPath(const QString& name) const;

    void startBuilding();
    void appendLog(const QByteArray& text);
    void finish(const QStringList& binaries);
    void fail(const QString& reason);
    void setDiskBytes(qint64 bytes);
    // Recorded at once, so a restart can cancel the job of a build it will not collect.
    void setJobId(const QString& jobId);
    // The owner asked to stop the build; a running step is stopped at its next poll.
    void requestCancel() { cancelRequested_ = true; }
    bool cancelRequested() const { return cancelRequested_; }
    // Puts back what a record of the project held (after a restart).
    void restore(const Snapshot& state);
    // Called, outside the project's lock, after each change of status.
    void setStatusObserver(std::function<void(const Project&)> observer);
    // Called, outside the project's lock, after each change of status and each log append.
    void setProgressObserver(std::function<void()> observer);
    using TimingObserver = std::function<void(BuildStatus status, double seconds)>;
    // Called when the build starts (Building, with the seconds it waited) and when a build
    // that ran ends (Finished or Failed, with the seconds it ran).
    void setTimingObserver(TimingObserver observer);

private:
    const QString id_;
    const QString owner_;
    const QString folder_;
    const Target target_;
    const QString toolkitVersion_;
    QString displayName_;
    BuildOptions buildOptions_;
    WorkspaceChange workspaceChange_;

    void changed();
    void progressed();
    void reportState(BuildStatus status, const QString& reason = {});

    mutable std::mutex mutex_;
    BuildStatus status_ = BuildStatus::Queued;
    BoundedLog log_;
    QStringList binaries_;
    QDateTime ended_;
    QDateTime created_ = QDateTime::currentDateTimeUtc();
    QDateTime started_;
    qint64 diskBytes_ = 0;
    QString jobId_;
    std::atomic<bool> cancelRequested_ { false };
    std::function<void(const Project&)> observer_;
    std::function<void()> progressObserver_;
    TimingObserver timing_;
};

class ProjectRegistry
{
public:
    using Observer = std::function<void(const Project&)>;

    // `changed` sees a project when it is added and after each change of status, `removed`
    // when it goes; both are called outside the registry's lock.
    void setObservers(Observer changed, Observer removed);
    // Given to every project added from now on (Project::setProgressObserver).
    void setProgressObserver(std::function<void()> observer);
    // Given to every project added from now on (Project::setTimingObserver).
    void setTimingObserver(Project::TimingObserver observer);
    void add(const std::shared_ptr<Project>& project);
    void remove(const QString& id);
    // What one project's record takes besides its log: its fields and index entries,
    // rounded up to a page of the store.
    static constexpr qint64 recordBytes = 4096;

    // Disk taken by the owner's projects, as last measured, with their logs and records.
    qint64 diskBytes(const QString& owner) const;
    // The projects that ended before `cutoff`.
    std::vector<std::shared_ptr<Project>> endedBefore(const QDateTime& cutoff) const;
    bool contains(const QString& id) const;
    // The project `id` when `owner` uploaded it, else nothing.
    std::shared_ptr<Project> find(const QString& id, const QString& owner) const;
    // The owner's projects, newest first.
    std::vector<std::shared_ptr<Project>> ownedBy(const QString& owner) const;
    std::vector<std::shared_ptr<Project>> all() const;

private:
    mutable std::mutex mutex_;
    std::map<QString, std::shared_ptr<Project>> projects_;
    Observer changed_;
    Observer removed_;
    std::function<void()> progressed_;
    Project::TimingObserver timing_;
};

} // namespace zelbuildd
