#include "store/workspaces.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelbuildd {

namespace {

constexpr int maxKeyLength = 128;
constexpr int maxDepth = 64;
constexpr int maxFiles = 100000;
constexpr qint64 maxTreeBytes = qint64(2) * 1024 * 1024 * 1024;

const char metadataName[] = "workspace.json";

QJsonArray filesJson(const std::map<QString, WorkspaceFile>& files)
{
    QJsonArray list;
    for (const auto& file : files)
        list.append(QJsonObject { { "path", file.first }, { "size", double(file.second.size) },
            { "sha256", QString::fromLatin1(file.second.sha256) } });
    return list;
}

QByteArray sha256Of(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    qint64 read = 0;
    while ((read = file.read(block.data(), block.size())) > 0)
        EVP_DigestUpdate(context, block.constData(), static_cast<size_t>(read));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    if (read < 0)
        return {};
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

// The files below `root`, by path relative to it.
QStringList filesBelow(const QString& root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next().mid(root.size() + 1));
    return files;
}

// A gone path must name a file inside the tree in its plain form, as the unpacked names are.
bool plainRelativePath(const QString& path)
{
    if (path.isEmpty() || path.contains('\\') || path.contains(QChar(0)))
        return false;
    const auto components = path.split('/');
    if (components.size() > maxDepth)
        return false;
    return std::none_of(components.begin(), components.end(), [](const QString& component) {
        return component.isEmpty() || component == "." || component == "..";
    });
}

// A file of the tree where another one needs a folder (or the other way round).
QString fileFolderClash(const std::map<QString, WorkspaceFile>& files)
{
    for (const auto& file : files) {
        for (int slash = file.first.indexOf('/'); slash > 0;
             slash = file.first.indexOf('/', slash + 1)) {
            if (files.count(file.first.left(slash)))
                return file.first.left(slash);
        }
    }
    return {};
}

bool sameBytes(const QString& a, const QString& b)
{
    QFile first(a);
    QFile second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly)
        || first.size() != second.size())
        return false;
    while (!first.atEnd()) {
        const auto block = first.read(1024 * 1024);
        if (block.isEmpty() || block != second.read(block.size()))
            return false;
    }
    return true;
}

// Puts `from` at `to`, making the folders on the way: as a hard link to the same file (an
// unchanged file keeps its inode and time, so the build tool sees nothing new) or moved.
bool placeFile(const QString& from, const QString& to, bool link)
{
    if (!QDir().mkpath(QFileInfo(to).path()))
        return false;
    const auto source = QFile::encodeName(from);
    const auto target = QFile::encodeName(to);
    return link ? ::link(source.constData(), target.constData()) == 0
                : ::rename(source.constData(), target.constData()) == 0;
}

// Swaps the two folders in one step, so a reader sees the old tree or the new one. A file
// system without the exchange gets two renames: the tree is missing for a moment between
// them, but never half old and half new.
bool exchangeFolders(const QString& a, const QString& b)
{
    const auto first = QFile::encodeName(a);
    const auto second = QFile::encodeName(b);
    if (::renameat2(AT_FDCWD, first.constData(), AT_FDCWD, second.constData(), RENAME_EXCHANGE)
        == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    const auto aside = QFile::encodeName(b + ".old");
    return ::rename(second.constData(), aside.constData()) == 0
        && ::rename(first.constData(), second.constData()) == 0
        && ::rename(aside.constData(), first.constData()) == 0;
}

qint64 folderDiskBytes(const QString& folder)
{
    qint64 bytes = 0;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        struct stat status
        {
        };
        if (::lstat(QFile::encodeName(it.next()).constData(), &status) == 0)
            bytes += static_cast<qint64>(status.st_blocks) * 512;
    }
    return bytes;
}

} // namespace

Workspace::Workspace(const QString& owner, const QString& key, const QString& folder)
    : owner_(owner)
    , key_(key)
    , folder_(folder)
{
}

Workspaces::Workspaces(const QString& folder, qint64 limitBytes, std::chrono::seconds maxIdle)
    : folder_(folder)
    , limitBytes_(limitBytes)
    , maxIdle_(maxIdle)
{
}

bool Workspaces::validKey(const QString& key)
{
    return !key.isEmpty() && key.size() <= maxKeyLength
        && std::all_of(key.begin(), key.end(),
            [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}

void Workspaces::setQuota(qint64 quotaBytes, Used projectsBytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    quotaBytes_ = quotaBytes;
    projectsBytes_ = std::move(projectsBytes);
}

void Workspaces::load()
{
    std::lock_guard<std::mutex> lock(mutex_);
    QDirIterator it(folder_, { metadataName }, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const auto path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const auto meta = QJsonDocument::fromJson(file.readAll()).object();
        auto workspace = std::make_shared<Workspace>(
            meta["owner"].toString(), meta["key"].toString(), QFileInfo(path).path());
        workspace->applied_ = meta["applied"].toString();
        // An upload accepted but never built: the tree is not what the list says.
        workspace->tip_
            = meta["tip"].toString() == workspace->applied_ ? workspace->applied_ : QString();
        workspace->lastUsed_
            = QDateTime::fromString(meta["lastUsed"].toString(), Qt::ISODateWithMs);
        for (const auto& entry : meta["files"].toArray()) {
            const auto object = entry.toObject();
            workspace->files_[object["path"].toString()]
                = { qint64(object["size"].toDouble()), object["sha256"].toString().toLatin1() };
        }
        workspace->diskBytes_ = folderDiskBytes(workspace->folder());
        workspaces_.push_back(workspace);
        saveLocked(*workspace);
    }
    removeIdleLocked();
}

std::shared_ptr<Workspace> Workspaces::findLocked(const QString& owner, const QString& key) const
{
    for (const auto& workspace : workspaces_) {
        if (workspace->owner() == owner && workspace->key() == key)
            return workspace;
    }
    return nullptr;
}

std::optional<QJsonObject> Workspaces::describe(const QString& owner, const QString& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    removeIdleLocked();
    const auto workspace = findLocked(owner, key);
    if (!workspace || workspace->tip_.isEmpty())
        return std::nullopt;
    return QJsonObject { { "key", key }, { "revision", workspace->tip_ },
        { "files", filesJson(workspace->files_) } };
}

qint64 Workspaces::diskBytes(const QString& owner) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ownedBytesLocked(owner);
}

qint64 Workspaces::ownedBytesLocked(const QString& owner) const
{
    qint64 bytes = 0;
    for (const auto& workspace : workspaces_) {
        if (workspace->owner() == owner)
            bytes += workspace->diskBytes_;
    }
    return bytes;
}

Workspaces::Acceptance Workspaces::accept(const QString& owner, const QString& key,
    const QString& base, const QStringList& gone, const QString& payloadFolder,
    const QString& revision)
{
    const bool delta = !base.isEmpty();
    std::map<QString, WorkspaceFile> payload;
    for (const auto& path : filesBelow(payloadFolder)) {
        const auto full = payloadFolder + '/' + path;
        payload[path] = { QFileInfo(full).size(), sha256Of(full) };
    }
    if (delta && !payload.count("CMakeLists.txt"))
        return { 400, "a delta must hold the project's CMakeLists.txt at its root", {} };
    for (const auto& path : gone) {
        if (!plainRelativePath(path))
            return { 400,
                "archive refused: a gone file must be named by its plain path "
                "inside the project: "
                    + path.left(200),
                {} };
    }

    std::lock_guard<std::mutex> lock(mutex_);
    auto workspace = findLocked(owner, key);
    if (delta && (!workspace || workspace->tip_.isEmpty()))
        return { 409, "the service no longer has the workspace " + key + "; send the whole project",
            {} };
    if (delta && workspace->tip_ != base)
        return { 409,
            "the workspace " + key
                + " has changed since the file list the delta was "
                  "made against; send the whole project",
            {} };
    std::map<QString, WorkspaceFile> tree
        = delta ? workspace->files_ : std::map<QString, WorkspaceFile>();
    for (const auto& path : gone)
        tree.erase(path);
    for (const auto& file : payload)
        tree[file.first] = file.second;
    qint64 bytes = 0;
    for (const auto& file : tree)
        bytes += file.second.size;
    if (int(tree.size()) > maxFiles || bytes > maxTreeBytes)
        return { 400, "archive refused: the workspace's files would pass the size limit", {} };
    const auto clash = fileFolderClash(tree);
    if (!clash.isEmpty())
        return { 400,
            "archive refused: the workspace would hold both a file and a folder " + clash.left(200),
            {} };

    if (!workspace) {
        const auto folder = folder_ + '/' + QString::fromLatin1(owner.toUtf8().toHex()) + '/'
            + QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256)
                                      .toHex()
                                      .left(32));
        if (!QDir().mkpath(folder))
            return { 500, "the server cannot make the workspace", {} };
        workspace = std::make_shared<Workspace>(owner, key, folder);
        workspaces_.push_back(workspace);
    }
    workspace->files_ = std::move(tree);
    workspace->tip_ = revision;
    workspace->lastUsed_ = QDateTime::currentDateTimeUtc();
    ++workspace->pending_;
    saveLocked(*workspace);
    return { 0, {}, { workspace, revision, delta, delta ? gone : QStringList() } };
}

QString Workspaces::apply(const WorkspaceChange& change, const QString& payloadFolder)
{
    const auto& workspace = *change.workspace;
    const auto tree = workspace.sourceFolder();
    const auto next = workspace.folder() + "/next";
    QDir(next).removeRecursively();
    if (!QDir().mkpath(next) || !QDir().mkpath(workspace.buildFolder()))
        return "cannot prepare the workspace";
    const auto payload = filesBelow(payloadFolder);
    const std::set<QString> arriving(payload.begin(), payload.end());
    if (change.delta) {
        const std::set<QString> gone(change.gone.begin(), change.gone.end());
        for (const auto& path : filesBelow(tree)) {
            if (!gone.count(path) && !arriving.count(path)
                && !placeFile(tree + '/' + path, next + '/' + path, true))
                return "cannot keep " + path + " in the workspace";
        }
    }
    for (const auto& path : payload) {
        const auto kept = tree + '/' + path;
        const bool unchanged
            = QFileInfo(kept).isFile() && sameBytes(kept, payloadFolder + '/' + path);
        if (!placeFile(unchanged ? kept : payloadFolder + '/' + path, next + '/' + path, unchanged))
            return "cannot put " + path + " into the workspace";
    }
    const bool swapped = QFileInfo::exists(tree)
        ? exchangeFolders(next, tree)
        : ::rename(QFile::encodeName(next).constData(), QFile::encodeName(tree).constData()) == 0;
    if (!swapped)
        return "cannot update the workspace's files";
    QDir(next).removeRecursively();
    return {};
}

void Workspaces::release(const WorkspaceChange& change, bool applied)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto& workspace = *change.workspace;
    --workspace.pending_;
    if (applied)
        workspace.applied_ = change.revision;
    else
        // The tree misses this upload: the next delta would be made against a list the tree
        // does not hold.
        workspace.tip_.clear();
    workspace.lastUsed_ = QDateTime::currentDateTimeUtc();
    workspace.diskBytes_ = folderDiskBytes(workspace.folder());
    if (std::find(workspaces_.begin(), workspaces_.end(), change.workspace) == workspaces_.end())
        return;
    saveLocked(workspace);
    evictLocked(workspace.owner(), 0);
    removeIdleLocked();
}

bool Workspaces::makeRoom(const QString& owner, qint64 bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    evictLocked(owner, bytes);
    const qint64 used = ownedBytesLocked(owner) + (projectsBytes_ ? projectsBytes_(owner) : 0);
    return used + bytes <= quotaBytes_;
}

void Workspaces::evictLocked(const QString& owner, qint64 bytes)
{
    for (;;) {
        const qint64 owned = ownedBytesLocked(owner);
        const qint64 used = owned + (projectsBytes_ ? projectsBytes_(owner) : 0);
        if (owned <= limitBytes_ && used + bytes <= quotaBytes_)
            return;
        std::shared_ptr<Workspace> oldest;
        for (const auto& workspace : workspaces_) {
            if (workspace->owner() == owner && workspace->pending_ == 0
                && (!oldest || workspace->lastUsed_ < oldest->lastUsed_))
                oldest = workspace;
        }
        if (!oldest)
            return;
        removeLocked(oldest);
    }
}

void Workspaces::removeIdleLocked()
{
    const auto cutoff = QDateTime::currentDateTimeUtc().addSecs(-maxIdle_.count());
    std::vector<std::shared_ptr<Workspace>> idle;
    for (const auto& workspace : workspaces_) {
        if (workspace->pending_ == 0 && workspace->lastUsed_ < cutoff)
            idle.push_back(workspace);
    }
    for (const auto& workspace : idle)
        removeLocked(workspace);
}

// A build that holds the workspace keeps using its folders; an idle one has none.
void Workspaces::removeLocked(const std::shared_ptr<Workspace>& workspace)
{
    workspaces_.erase(
        std::remove(workspaces_.begin(), workspaces_.end(), workspace), workspaces_.end());
    QDir(workspace->folder()).removeRecursively();
}

void Workspaces::saveLocked(const Workspace& workspace) const
{
    const QJsonObject meta { { "owner", workspace.owner() }, { "key", workspace.key() },
        { "tip", workspace.tip_ }, { "applied", workspace.applied_ },
        { "lastUsed", workspace.lastUsed_.toString(Qt::ISODateWithMs) },
        { "files", filesJson(workspace.files_) } };
    QSaveFile file(workspace.folder() + '/' + metadataName);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(meta).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

} // namespace zelbuildd
