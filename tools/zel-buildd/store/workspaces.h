#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zelbuildd {

// One file of a workspace's tree as a client compares it: its size and the SHA-256 of its
// bytes, in lower-case hex.
struct WorkspaceFile
{
    qint64 size = 0;
    QByteArray sha256;
};

// A user's kept source tree and build folder, named by a key the client chooses. Its
// metadata is guarded by the Workspaces that holds it; its folders are changed only by
// the build that holds `building`.
class Workspace
{
public:
    Workspace(const QString& owner, const QString& key, const QString& folder);

    QString owner() const { return owner_; }
    QString key() const { return key_; }
    QString folder() const { return folder_; }
    QString sourceFolder() const { return folder_ + "/src"; }
    QString buildFolder() const { return folder_ + "/build"; }

    // Held by the build that runs in the workspace: a second one waits.
    std::mutex building;

private:
    friend class Workspaces;

    const QString owner_;
    const QString key_;
    const QString folder_;
    // The revision the last accepted upload made (what a delta must be made against), and
    // the one the tree on disk holds; they differ while uploads wait for their build.
    QString tip_;
    QString applied_;
    std::map<QString, WorkspaceFile> files_;
    QDateTime lastUsed_;
    qint64 diskBytes_ = 0;
    // Accepted uploads whose build has not yet taken them into the tree.
    int pending_ = 0;
};

// What an upload into a workspace brings: the files unpacked into `payloadFolder` and,
// for a delta, the paths that are gone.
struct WorkspaceChange
{
    std::shared_ptr<Workspace> workspace;
    QString revision;
    bool delta = false;
    QStringList gone;
};

// Every user's workspaces below one folder of the work folder, a folder per user and per
// key, so two users' workspaces of one key never meet. Kept across restarts; removed least
// recently used first when the owner's workspaces pass their limit or the quota needs the
// room, and once unused for longer than the idle limit.
class Workspaces
{
public:
    using Used = std::function<qint64(const QString& owner)>;

    Workspaces(const QString& folder, qint64 limitBytes, std::chrono::seconds maxIdle);

    // Reads what a previous run left; a workspace whose tree missed an accepted upload
    // takes no delta until a whole tree has been sent again.
    void load();
    // The owner's disk apart from workspaces, and the quota both share.
    void setQuota(qint64 quotaBytes, Used projectsBytes);

    // The key's revision and file list, or nothing when the owner has no such workspace
    // (or it takes no delta).
    std::optional<QJsonObject> describe(const QString& owner, const QString& key);
    qint64 diskBytes(const QString& owner) const;

    struct Acceptance
    {
        // HTTP status and reason of a refusal; 0 when accepted.
        int status = 0;
        QString refusal;
        WorkspaceChange change;
    };
    // Checks an unpacked upload against the workspace it names, and makes its tree the
    // one the next delta is made against. A delta (`base` set) needs the workspace at
    // revision `base`.
    Acceptance accept(const QString& owner, const QString& key, const QString& base,
        const QStringList& gone, const QString& payloadFolder, const QString& revision);
    // On the build's thread, holding `building`: makes the workspace's tree the one the
    // change gives, in one step (the old tree or the new one, never half). Empty on
    // success, else why not.
    QString apply(const WorkspaceChange& change, const QString& payloadFolder);
    // The build of an accepted change has ended; `applied` tells whether its tree went in.
    void release(const WorkspaceChange& change, bool applied);
    // Removes the owner's least recently used idle workspaces until `bytes` more fit into
    // the quota; true when they do.
    bool makeRoom(const QString& owner, qint64 bytes);

    static bool validKey(const QString& key);

private:
    std::shared_ptr<Workspace> findLocked(const QString& owner, const QString& key) const;
    void saveLocked(const Workspace& workspace) const;
    void evictLocked(const QString& owner, qint64 bytes);
    void removeIdleLocked();
    void removeLocked(const std::shared_ptr<Workspace>& workspace);
    qint64 ownedBytesLocked(const QString& owner) const;

    const QString folder_;
    const qint64 limitBytes_;
    const std::chrono::seconds maxIdle_;
    qint64 quotaBytes_ = std::numeric_limits<qint64>::max();
    Used projectsBytes_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Workspace>> workspaces_;
};

} // namespace zelbuildd
