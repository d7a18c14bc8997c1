#include "archive/archive.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <QHash>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zelbuildd {

namespace {

constexpr quint32 unixTypeMask = 0170000;
constexpr quint32 unixRegularFile = 0100000;
constexpr quint32 unixDirectory = 0040000;
constexpr quint32 unixSymlink = 0120000;
constexpr quint32 unixAnyExecute = 0111;
constexpr uint zipHostUnix = 3;
constexpr quint16 zipFlagEncrypted = 0x0001;
constexpr qint64 copyChunkBytes = 64 * 1024;
const char overQuotaRefusal[]
    = "archive refused: it unpacks to more than your remaining disk quota";

struct PlannedEntry
{
    bool isDirectory = false;
    bool executable = false;
    QString relativePath;
};

quint32 unixMode(const QuaZipFileInfo64& info)
{
    return info.externalAttr >> 16;
}

QString refusalFor(const QString& rule, const QString& name)
{
    return QString("archive refused: %1 (entry \"%2\")").arg(rule, name.left(200));
}

// The path components of an entry name without drive letter, empty and "." parts; an
// empty list for names such as "/" that name nothing.
std::optional<QStringList> nameComponents(const QString& name, QString* refusal)
{
    if (name.contains('\\')) {
        *refusal = refusalFor("entry names must not contain a backslash", name);
        return std::nullopt;
    }
    if (name.contains(QChar(0))) {
        *refusal = refusalFor("entry names must not contain NUL", name);
        return std::nullopt;
    }
    static const QRegularExpression driveLetter("^[A-Za-z]:");
    QString path = name;
    path.remove(driveLetter);
    QStringList components;
    for (const auto& component : path.split('/', Qt::SkipEmptyParts)) {
        if (component == "..") {
            *refusal = refusalFor("entry names must not contain \"..\"", name);
            return std::nullopt;
        }
        if (component != ".")
            components.append(component);
    }
    return components;
}

qint64 diskCharge(qint64 fileBytes)
{
    return (fileBytes + diskBlockBytes - 1) / diskBlockBytes * diskBlockBytes;
}

// The folders the mapped paths need, counted by a tree of (parent, name) pairs so that
// deep paths cost their names once; -1 as soon as there are more than `limit`.
int foldersNeeded(const std::vector<QStringList>& paths, int limit)
{
    QHash<QPair<int, QString>, int> folders;
    for (const auto& path : paths) {
        int parent = 0;
        for (int i = 0; i + 1 < path.size(); ++i) {
            auto& id = folders[qMakePair(parent, path[i])];
            if (id == 0)
                id = folders.size();
            if (folders.size() > limit)
                return -1;
            parent = id;
        }
    }
    return folders.size();
}

int commonDirectoryDepth(const std::vector<QStringList>& paths)
{
    if (paths.empty())
        return 0;
    const QStringList& first = paths.front();
    int depth = first.size() - 1;
    for (const auto& path : paths) {
        int shared = 0;
        while (shared < depth && shared < path.size() - 1 && path[shared] == first[shared])
            ++shared;
        depth = shared;
    }
    return depth;
}

bool isInside(const QString& root, const QString& relativePath)
{
    const auto resolved = QDir::cleanPath(root + '/' + relativePath);
    return resolved.startsWith(QDir::cleanPath(root) + '/');
}

std::optional<QString> entryKindRefusal(const QuaZipFileInfo64& info)
{
    if (info.flags & zipFlagEncrypted)
        return refusalFor("encrypted entries are not accepted", info.name);
    const quint32 type = unixMode(info) & unixTypeMask;
    if (type == unixSymlink)
        return refusalFor("symbolic links are not accepted", info.name);
    const bool isDirectoryName = info.name.endsWith('/');
    if (type != 0 && type != unixRegularFile && !(isDirectoryName && type == unixDirectory))
        return refusalFor("only regular files are accepted", info.name);
    return std::nullopt;
}

struct Plan
{
    std::vector<PlannedEntry> entries;
    qint64 foldersCharge = 0;
};

// The refusal of an archive over the unpacked size limit, which it names.
QString overSizeLimit(qint64 limit)
{
    return QString("archive refused: it unpacks to more than the size limit of %1 MiB")
        .arg(limit / (1024 * 1024));
}

// Checks every header before anything is written and returns what to write where.
std::optional<Plan> planEntries(const QList<QuaZipFileInfo64>& infos, const QString& projectDir,
    const UnpackLimits& limits, QString* refusal, bool* overQuota)
{
    const auto limit = static_cast<quint64>(limits.maxTotalBytes);
    Plan result;
    std::vector<PlannedEntry>& plan = result.entries;
    QStringList fileNames;
    quint64 declaredBytes = 0;
    quint64 declaredCharge = 0;
    for (const auto& info : infos) {
        if (auto refused = entryKindRefusal(info)) {
            *refusal = *refused;
            return std::nullopt;
        }
        PlannedEntry entry;
        entry.isDirectory = info.name.endsWith('/');
        entry.executable = (unixMode(info) & unixAnyExecute) != 0;
        const auto components = nameComponents(info.name, refusal);
        if (!components)
            return std::nullopt;
        if (components->size() > limits.maxDepth) {
            *refusal = refusalFor(
                QString("entry names must not be more than %1 folders deep").arg(limits.maxDepth),
                info.name);
            return std::nullopt;
        }
        // Directory entries only get checked: folders come from the file paths.
        if (!entry.isDirectory) {
            fileNames.append(info.name);
            // Unsigned and per entry first, so a forged giant size cannot wrap the sum.
            const auto size = std::min<quint64>(info.uncompressedSize, limit + 1);
            declaredBytes += size;
            declaredCharge += static_cast<quint64>(diskCharge(static_cast<qint64>(size)));
        }
        plan.push_back(entry);
    }
    if (fileNames.isEmpty()) {
        *refusal = "archive refused: it holds no files";
        return std::nullopt;
    }
    if (declaredBytes > limit) {
        *refusal = overSizeLimit(limits.maxTotalBytes);
        return std::nullopt;
    }
    std::vector<QStringList> paths;
    const auto mapped = mapEntryNames(fileNames, refusal, &paths);
    if (!mapped)
        return std::nullopt;
    const int folders = foldersNeeded(paths, limits.maxFolders);
    if (folders < 0) {
        *refusal = QString("archive refused: it would create more than %1 folders")
                       .arg(limits.maxFolders);
        return std::nullopt;
    }
    result.foldersCharge = qint64(folders + 1) * diskBlockBytes;
    if (declaredCharge + static_cast<quint64>(result.foldersCharge)
        > static_cast<quint64>(limits.maxDiskBytes)) {
        *overQuota = true;
        *refusal = overQuotaRefusal;
        return std::nullopt;
    }
    int next = 0;
    for (auto& entry : plan) {
        if (entry.isDirectory)
            continue;
        entry.relativePath = mapped->at(next++);
        if (!isInside(projectDir, entry.relativePath)) {
            *refusal = refusalFor("entry would land outside the project", entry.relativePath);
            return std::nullopt;
        }
    }
    return result;
}

class Extractor
{
public:
    Extractor(
        QuaZip* zip, const QString& projectDir, const UnpackLimits& limits, qint64 foldersCharge)
        : zip_(zip)
        , projectDir_(projectDir)
        , limits_(limits)
        , chargedBytes_(foldersCharge)
    {
    }

    bool overQuota() const { return overQuota_; }
    bool serverDiskFull() const { return serverDiskFull_; }

    // Claimed a step ahead, so that a large file asks the quota's keeper only now and then.
    bool claim(qint64 bytes)
    {
        constexpr qint64 claimStep = 1 << 20;
        if (bytes <= claimedBytes_)
            return true;
        if (bytes > limits_.maxDiskBytes)
            return false;
        if (!limits_.claimDisk) {
            claimedBytes_ = bytes;
            return true;
        }
        for (const auto wanted : { std::min(bytes + claimStep, limits_.maxDiskBytes), bytes }) {
            if (limits_.claimDisk(wanted)) {
                claimedBytes_ = wanted;
                return true;
            }
        }
        return false;
    }

    bool extractCurrent(const PlannedEntry& entry, QString* refusal)
    {
        const auto target = projectDir_ + '/' + entry.relativePath;
        if (!QDir().mkpath(QFileInfo(target).path())) {
            *refusal = refusalFor("entry clashes with another entry", entry.relativePath);
            return false;
        }
        QFile output(target);
        // NewOnly: a duplicate entry must not silently replace an earlier file. Unbuffered:
        // a write the disk refuses fails there, not in a close nobody checks.
        if (!output.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            *refusal = refusalFor("entry clashes with another entry", entry.relativePath);
            return false;
        }
        QuaZipFile input(zip_);
        if (!input.open(QIODevice::ReadOnly)) {
            *refusal = refusalFor("entry cannot be read", entry.relativePath);
            return false;
        }
        qint64 fileBytes = 0;
        if (!copyBounded(&input, &output, entry, &fileBytes, refusal))
            return false;
        chargedBytes_ += diskCharge(fileBytes);
        input.close();
        if (input.getZipError() != UNZ_OK) {
            *refusal = refusalFor("entry is corrupt", entry.relativePath);
            return false;
        }
        if (entry.executable)
            output.setPermissions(
                output.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
        return true;
    }

private:
    // Counts the inflated bytes themselves: the sizes in the headers are the sender's claim.
    bool copyBounded(QuaZipFile* input, QFile* output, const PlannedEntry& entry, qint64* fileBytes,
        QString* refusal)
    {
        QByteArray buffer(copyChunkBytes, Qt::Uninitialized);
        for (;;) {
            const qint64 read = input->read(buffer.data(), buffer.size());
            if (read < 0) {
                *refusal = refusalFor("entry is corrupt", entry.relativePath);
                return false;
            }
            if (read == 0)
                return true;
            writtenBytes_ += read;
            *fileBytes += read;
            if (writtenBytes_ > limits_.maxTotalBytes) {
                *refusal = overSizeLimit(limits_.maxTotalBytes);
                return false;
            }
            if (!claim(chargedBytes_ + diskCharge(*fileBytes))) {
                overQuota_ = true;
                *refusal = overQuotaRefusal;
                return false;
            }
            errno = 0;
            if (output->write(buffer.constData(), read) != read) {
                // QFile reports a write a full disk cuts short as a short count only.
                serverDiskFull_ = errno == ENOSPC || errno == EDQUOT;
                *refusal = "archive refused: the server could not store it";
                return false;
            }
        }
    }

    QuaZip* zip_;
    QString projectDir_;
    UnpackLimits limits_;
    qint64 writtenBytes_ = 0;
    qint64 chargedBytes_ = 0;
    qint64 claimedBytes_ = 0;
    bool overQuota_ = false;
    bool serverDiskFull_ = false;
};

constexpr quint32 endOfDirectorySignature = 0x06054b50;
constexpr quint32 zip64LocatorSignature = 0x07064b50;
constexpr quint32 zip64EndSignature = 0x06064b50;
constexpr quint32 directoryEntrySignature = 0x02014b50;
constexpr int endOfDirectoryBytes = 22;
constexpr int zip64LocatorBytes = 20;
constexpr int zip64EndBytes = 56;
constexpr int directoryEntryBytes = 46;
constexpr int localHeaderBytes = 30;
constexpr int maxCommentBytes = 0xffff;
constexpr quint16 zip64ExtraTag = 0x0001;
constexpr quint32 zip64Marker = 0xffffffff;

quint64 readLittleEndian(const char* bytes, int size)
{
    quint64 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

struct DirectoryLocation
{
    quint64 entries = 0;
    quint64 size = 0;
    quint64 offset = 0;
};

std::optional<DirectoryLocation> locateDirectory(QFile* zip)
{
    const qint64 tailBytes = std::min<qint64>(zip->size(), endOfDirectoryBytes + maxCommentBytes);
    if (tailBytes < endOfDirectoryBytes || !zip->seek(zip->size() - tailBytes))
        return std::nullopt;
    const QByteArray tail = zip->read(tailBytes);
    for (int at = tail.size() - endOfDirectoryBytes; at >= 0; --at) {
        const char* end = tail.constData() + at;
        if (readLittleEndian(end, 4) != endOfDirectorySignature)
            continue;
        DirectoryLocation location { readLittleEndian(end + 10, 2), readLittleEndian(end + 12, 4),
            readLittleEndian(end + 16, 4) };
        const qint64 locatorAt = zip->size() - tailBytes + at - zip64LocatorBytes;
        if (locatorAt >= 0 && zip->seek(locatorAt)) {
            const QByteArray locator = zip->read(zip64LocatorBytes);
            if (locator.size() == zip64LocatorBytes
                && readLittleEndian(locator.constData(), 4) == zip64LocatorSignature
                && zip->seek(static_cast<qint64>(readLittleEndian(locator.constData() + 8, 8)))) {
                const QByteArray record = zip->read(zip64EndBytes);
                if (record.size() != zip64EndBytes
                    || readLittleEndian(record.constData(), 4) != zip64EndSignature)
                    return std::nullopt;
                location = { readLittleEndian(record.constData() + 32, 8),
                    readLittleEndian(record.constData() + 40, 8),
                    readLittleEndian(record.constData() + 48, 8) };
            }
        }
        return location;
    }
    return std::nullopt;
}

struct StoredRange
{
    quint64 start = 0;
    quint64 end = 0;
};

// The local header offset and stored size of one directory entry, with Zip64 values
// taken from its extra field where the 32-bit fields say so.
StoredRange storedRange(const char* entry, const char* extra, int extraBytes)
{
    quint64 compressed = readLittleEndian(entry + 20, 4);
    const quint64 uncompressed = readLittleEndian(entry + 24, 4);
    quint64 offset = readLittleEndian(entry + 42, 4);
    for (int at = 0; at + 4 <= extraBytes;) {
        const auto tag = readLittleEndian(extra + at, 2);
        const int size = static_cast<int>(readLittleEndian(extra + at + 2, 2));
        if (tag == zip64ExtraTag) {
            int field = at + 4;
            if (uncompressed == zip64Marker)
                field += 8;
            const int fieldEnd = std::min(at + 4 + size, extraBytes);
            if (compressed == zip64Marker && field + 8 <= fieldEnd) {
                compressed = readLittleEndian(extra + field, 8);
                field += 8;
            }
            if (offset == zip64Marker && field + 8 <= fieldEnd)
                offset = readLittleEndian(extra + field, 8);
        }
        at += 4 + size;
    }
    return { offset, offset + localHeaderBytes + compressed };
}

UnpackResult refused(const QString& projectDir, const QString& reason, bool overQuota = false)
{
    if (!projectDir.isEmpty())
        QDir(projectDir).removeRecursively();
    return { false, overQuota, reason };
}

} // namespace

std::optional<QString> centralDirectoryRefusal(const QString& zipPath, const UnpackLimits& limits)
{
    QFile zip(zipPath);
    if (!zip.open(QIODevice::ReadOnly))
        return QString("archive refused: the server could not read it");
    const auto location = locateDirectory(&zip);
    if (!location)
        return QString("archive refused: it is not a zip archive");
    if (location->entries > static_cast<quint64>(limits.maxEntries))
        return QString("archive refused: it has too many entries");
    if (location->size > static_cast<quint64>(limits.maxDirectoryBytes))
        return QString("archive refused: its directory is larger than the limit");
    if (!zip.seek(static_cast<qint64>(location->offset)))
        return QString("archive refused: its directory cannot be read");
    const QByteArray directory = zip.read(static_cast<qint64>(location->size));
    if (directory.size() != static_cast<int>(location->size))
        return QString("archive refused: its directory cannot be read");

    std::vector<StoredRange> ranges;
    for (int at = 0; at + directoryEntryBytes <= directory.size();) {
        const char* entry = directory.constData() + at;
        if (readLittleEndian(entry, 4) != directoryEntrySignature)
            return QString("archive refused: its directory cannot be read");
        const int nameBytes = static_cast<int>(readLittleEndian(entry + 28, 2));
        const int extraBytes = static_cast<int>(readLittleEndian(entry + 30, 2));
        const int commentBytes = static_cast<int>(readLittleEndian(entry + 32, 2));
        if (nameBytes > limits.maxNameBytes)
            return QString("archive refused: an entry name is longer than %1 bytes")
                .arg(limits.maxNameBytes);
        const int next = at + directoryEntryBytes + nameBytes + extraBytes + commentBytes;
        if (next > directory.size())
            return QString("archive refused: its directory cannot be read");
        ranges.push_back(storedRange(entry, entry + directoryEntryBytes + nameBytes, extraBytes));
        at = next;
    }
    std::sort(ranges.begin(), ranges.end(),
        [](const StoredRange& a, const StoredRange& b) { return a.start < b.start; });
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].start < ranges[i - 1].end)
            return QString("archive refused: entries overlap in the archive");
    }
    return std::nullopt;
}

std::optional<QStringList> mapEntryNames(
    const QStringList& names, QString* refusal, std::vector<QStringList>* mappedComponents)
{
    std::vector<QStringList> paths;
    for (const auto& name : names) {
        auto components = nameComponents(name, refusal);
        if (!components)
            return std::nullopt;
        if (components->isEmpty()) {
            *refusal = refusalFor("entry name is empty", name);
            return std::nullopt;
        }
        paths.push_back(std::move(*components));
    }
    const int depth = commonDirectoryDepth(paths);
    QStringList mapped;
    for (auto& path : paths) {
        path = path.mid(depth);
        mapped.append(path.join('/'));
    }
    if (mappedComponents)
        *mappedComponents = std::move(paths);
    return mapped;
}

UnpackResult unpackProjectArchive(
    const QString& zipPath, const QString& projectDir, const UnpackLimits& limits)
{
    if (const auto refusal = centralDirectoryRefusal(zipPath, limits))
        return refused({}, *refusal);
    QuaZip zip(zipPath);
    zip.setFileNameCodec("UTF-8");
    if (!zip.open(QuaZip::mdUnzip))
        return refused({}, "archive refused: it is not a zip archive");
    if (zip.getEntriesCount() > limits.maxEntries)
        return refused({}, "archive refused: it has too many entries");
    const auto infos = zip.getFileInfoList64();
    if (zip.getZipError() != UNZ_OK)
        return refused({}, "archive refused: its directory cannot be read");

    QString refusal;
    bool overQuota = false;
    const auto plan = planEntries(infos, projectDir, limits, &refusal, &overQuota);
    if (!plan)
        return refused({}, refusal, overQuota);
    if (!QDir().mkpath(projectDir))
        return refused({}, "archive refused: the server could not store it");

    Extractor extractor(&zip, projectDir, limits, plan->foldersCharge);
    if (!extractor.claim(plan->foldersCharge))
        return refused(projectDir, overQuotaRefusal, true);
    const auto& entries = plan->entries;
    size_t index = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile(), ++index) {
        if (index >= entries.size())
            return refused(projectDir, "archive refused: its directory cannot be read");
        const auto& entry = entries.at(index);
        if (!entry.isDirectory && !extractor.extractCurrent(entry, &refusal)) {
            auto result = refused(projectDir, refusal, extractor.overQuota());
            result.serverDiskFull = extractor.serverDiskFull();
            return result;
        }
    }
    if (zip.getZipError() != UNZ_OK || index != entries.size())
        return refused(projectDir, "archive refused: its directory cannot be read");
    return { true, false, {} };
}

namespace {

constexpr int maxLinkHops = 40;
constexpr int maxArchiveNameBytes = 0xffff;
constexpr quint32 msDosDirectory = 0x10;

struct StagedEntry
{
    enum class Kind
    {
        Folder,
        File,
        Link
    };
    Kind kind = Kind::File;
    QByteArray path;
    mode_t mode = 0;
    qint64 size = 0;
    time_t modified = 0;
    dev_t device = 0;
    ino_t inode = 0;
    QByteArray linkTarget;
};

QByteArray joined(const QByteArray& folder, const QByteArray& name)
{
    return folder.isEmpty() ? name : folder + '/' + name;
}

bool isUtf8(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// Follows `target`, read from a link in `linkFolder` (relative to the root), the way the
// kernel would, links met on the way included; false once it leaves the root.
bool staysInside(const QByteArray& root, const QByteArray& linkFolder, const QByteArray& target)
{
    if (target.startsWith('/'))
        return false;
    QByteArrayList current = linkFolder.split('/');
    current.removeAll(QByteArray());
    QByteArrayList pending = target.split('/');
    int hops = 0;
    while (!pending.isEmpty()) {
        const QByteArray component = pending.takeFirst();
        if (component.isEmpty() || component == ".")
            continue;
        if (component == "..") {
            if (current.isEmpty())
                return false;
            current.removeLast();
            continue;
        }
        const auto candidate = current.join('/') + (current.isEmpty() ? "" : "/") + component;
        struct stat status
        {
        };
        if (::lstat((root + '/' + candidate).constData(), &status) == 0
            && S_ISLNK(status.st_mode)) {
            QByteArray next(PATH_MAX, Qt::Uninitialized);
            const auto length
                = ::readlink((root + '/' + candidate).constData(), next.data(), next.size());
            if (length < 0 || length >= next.size() || ++hops > maxLinkHops)
                return false;
            next.truncate(static_cast<int>(length));
            if (next.startsWith('/'))
                return false;
            pending = next.split('/') + pending;
            continue;
        }
        current.append(component);
    }
    return true;
}

std::optional<QByteArray> linkTargetOf(const QByteArray& path)
{
    QByteArray target(PATH_MAX, Qt::Uninitialized);
    const auto length = ::readlink(path.constData(), target.data(), target.size());
    if (length < 0 || length >= target.size())
        return std::nullopt;
    target.truncate(static_cast<int>(length));
    return target;
}

const char* kindName(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "of an unknown kind";
}

// Walks the folder without following links, checks every entry and says why the folder
// cannot be packed as it is; nothing below it is opened but folders, so a FIFO or a device
// cannot make it wait.
class StageWalk
{
public:
    StageWalk(const QByteArray& root, const PackLimits& limits)
        : root_(root)
        , limits_(limits)
    {
    }

    std::optional<std::vector<StagedEntry>> run(QString* error)
    {
        std::vector<QByteArray> folders { QByteArray() };
        while (!folders.empty()) {
            const auto folder = folders.back();
            folders.pop_back();
            QByteArrayList names;
            if (!listFolder(folder, &names, error))
                return std::nullopt;
            for (const auto& name : names) {
                if (limits_.stopRequested()) {
                    *error = "packing was stopped";
                    return std::nullopt;
                }
                auto entry = examine(joined(folder, name), error);
                if (!entry)
                    return std::nullopt;
                if (entry->kind == StagedEntry::Kind::Folder)
                    folders.push_back(entry->path);
                entries_.push_back(std::move(*entry));
                if (static_cast<qint64>(entries_.size()) > limits_.maxFiles) {
                    *error = QString("the installed files are more than %1 files")
                                 .arg(limits_.maxFiles);
                    return std::nullopt;
                }
            }
        }
        std::sort(entries_.begin(), entries_.end(),
            [](const StagedEntry& a, const StagedEntry& b) { return a.path < b.path; });
        return std::move(entries_);
    }

private:
    bool listFolder(const QByteArray& folder, QByteArrayList* names, QString* error)
    {
        const auto path = folder.isEmpty() ? root_ : root_ + '/' + folder;
        const int descriptor
            = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* listing = descriptor < 0 ? nullptr : ::fdopendir(descriptor);
        if (!listing) {
            if (descriptor >= 0)
                ::close(descriptor);
            *error = "cannot read the installed folder " + printableName(folder);
            return false;
        }
        while (const dirent* item = ::readdir(listing)) {
            const QByteArray name(item->d_name);
            if (name != "." && name != "..")
                names->append(name);
        }
        ::closedir(listing);
        return true;
    }

    std::optional<StagedEntry> examine(const QByteArray& relative, QString* error)
    {
        const auto shown = printableName(relative);
        if (!isUtf8(relative)) {
            *error = "the installed files hold a name the archive cannot carry (it is not "
                     "UTF-8): "
                + shown;
            return std::nullopt;
        }
        if (relative.size() >= maxArchiveNameBytes) {
            *error = "the installed files hold a name too long for the archive: " + shown.left(200);
            return std::nullopt;
        }
        const auto path = root_ + '/' + relative;
        struct stat status
        {
        };
        if (::lstat(path.constData(), &status) != 0) {
            *error = "cannot read the installed file " + shown;
            return std::nullopt;
        }
        StagedEntry entry;
        entry.path = relative;
        entry.mode = status.st_mode;
        entry.modified = status.st_mtime;
        entry.device = status.st_dev;
        entry.inode = status.st_ino;
        if (S_ISDIR(status.st_mode)) {
            entry.kind = StagedEntry::Kind::Folder;
        } else if (S_ISREG(status.st_mode)) {
            entry.size = status.st_size;
            bytes_ += status.st_size;
            if (bytes_ > limits_.maxBytes) {
                *error = QString("the installed files are larger than %1 MiB (a sparse file counts "
                                 "at its full length)")
                             .arg(limits_.maxBytes / (1024 * 1024));
                return std::nullopt;
            }
        } else if (S_ISLNK(status.st_mode)) {
            entry.kind = StagedEntry::Kind::Link;
            const auto target = linkTargetOf(path);
            const auto slash = relative.lastIndexOf('/');
            // The packer runs outside the sandbox: a link the build left must not make it,
            // or whoever unpacks the result, reach a file outside the installed ones.
            if (!target
                || !staysInside(root_, slash < 0 ? QByteArray() : relative.left(slash), *target)) {
                *error
                    = "the installed files hold a link that leads out of them: " + shown.left(200);
                return std::nullopt;
            }
            entry.linkTarget = *target;
        } else {
            *error = QString("the installed files hold %1, which is %2; only files, folders and "
                             "links can be packed")
                         .arg(shown.left(200), kindName(status.st_mode));
            return std::nullopt;
        }
        return entry;
    }

    const QByteArray root_;
    const PackLimits& limits_;
    std::vector<StagedEntry> entries_;
    qint64 bytes_ = 0;
};

QuaZipNewInfo entryInfo(const StagedEntry& entry)
{
    const auto name = QString::fromUtf8(entry.path);
    QuaZipNewInfo info(entry.kind == StagedEntry::Kind::Folder ? name + '/' : name);
    info.dateTime = QDateTime::fromSecsSinceEpoch(entry.modified, Qt::UTC);
    info.externalAttr = (static_cast<quint32>(entry.mode) & 0177777) << 16;
    if (entry.kind == StagedEntry::Kind::Folder)
        info.externalAttr |= msDosDirectory;
    return info;
}

// Opens the file the walk found, and only if it still is that regular file: a FIFO put in
// its place must not make the packer wait for a writer.
int openStagedFile(const QByteArray& path, const StagedEntry& entry)
{
    const int descriptor = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    struct stat status
    {
    };
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)
        || status.st_dev != entry.device || status.st_ino != entry.inode) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Looks for paths in a file's bytes as they pass by, across block boundaries, and
// whether the file is text (holds no NUL byte).
class PathSearch
{
public:
    explicit PathSearch(const QByteArrayList& paths)
        : paths_(paths)
    {
        for (const auto& path : paths_)
            longest_ = std::max(longest_, static_cast<int>(path.size()));
    }

    void feed(const char* bytes, qint64 size)
    {
        if (paths_.isEmpty() || binary_)
            return;
        const QByteArray block = QByteArray::fromRawData(bytes, static_cast<int>(size));
        if (block.contains('\0')) {
            binary_ = true;
            return;
        }
        if (found_)
            return;
        const auto window = tail_ + block;
        found_ = std::any_of(paths_.begin(), paths_.end(),
            [&](const QByteArray& path) { return window.contains(path); });
        tail_ = window.right(longest_ - 1);
    }

    bool foundInText() const { return found_ && !binary_; }

private:
    const QByteArrayList paths_;
    int longest_ = 0;
    QByteArray tail_;
    bool found_ = false;
    bool binary_ = false;
};

bool copyFileInto(QuaZipFile* output, int descriptor, const std::function<bool()>& stopRequested,
    PathSearch* search)
{
    QByteArray buffer(copyChunkBytes, Qt::Uninitialized);
    for (;;) {
        if (stopRequested())
            return false;
        const auto read = ::read(descriptor, buffer.data(), static_cast<size_t>(buffer.size()));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            return read == 0;
        search->feed(buffer.constData(), read);
        if (output->write(buffer.constData(), read) != read)
            return false;
    }
}

bool addEntry(QuaZip* zip, const QByteArray& root, const StagedEntry& entry,
    const PackLimits& limits, PackReport* report)
{
    int descriptor = -1;
    if (entry.kind == StagedEntry::Kind::File) {
        descriptor = openStagedFile(root + '/' + entry.path, entry);
        if (descriptor < 0)
            return false;
    }
    QuaZipFile output(zip);
    bool written = output.open(QIODevice::WriteOnly, entryInfo(entry), nullptr, 0,
        entry.kind == StagedEntry::Kind::File ? Z_DEFLATED : 0);
    PathSearch search(limits.machinePaths);
    if (written && entry.kind == StagedEntry::Kind::File)
        written = copyFileInto(&output, descriptor, limits.stopRequested, &search);
    if (search.foundInText())
        report->holdingMachinePath.append(QString::fromUtf8(entry.path));
    else if (written && entry.kind == StagedEntry::Kind::Link)
        written = output.write(entry.linkTarget) == entry.linkTarget.size();
    if (descriptor >= 0)
        ::close(descriptor);
    output.close();
    return written && output.getZipError() == ZIP_OK;
}

bool packInto(QuaZip* zip, const QByteArray& root, const std::vector<StagedEntry>& entries,
    const PackLimits& limits, QString* error, PackReport* report)
{
    for (const auto& entry : entries) {
        if (!addEntry(zip, root, entry, limits, report)) {
            *error = limits.stopRequested() ? QString("packing was stopped")
                                            : "cannot pack " + printableName(entry.path);
            return false;
        }
    }
    zip->close();
    if (zip->getZipError() != ZIP_OK) {
        *error = "cannot finish the binaries archive";
        return false;
    }
    return true;
}

} // namespace

bool diskIsFull(const QString& folder)
{
    constexpr qint64 fullBelowBytes = 1024 * 1024;
    struct statvfs status
    {
    };
    return ::statvfs(QFile::encodeName(folder).constData(), &status) == 0
        && static_cast<qint64>(status.f_bavail) * static_cast<qint64>(status.f_frsize)
        < fullBelowBytes;
}

QString printableName(const QByteArray& name)
{
    const bool utf8 = isUtf8(name);
    QString shown;
    for (int i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7f || byte == '\\' || (byte >= 0x80 && !utf8)) {
            shown += QString("\\x%1").arg(byte, 2, 16, QChar('0'));
            continue;
        }
        if (byte < 0x80) {
            shown += QChar(byte);
            continue;
        }
        // A whole UTF-8 sequence at once.
        int length = 1;
        while (i + length < name.size()
            && (static_cast<unsigned char>(name[i + length]) & 0xc0) == 0x80)
            ++length;
        shown += QString::fromUtf8(name.mid(i, length));
        i += length - 1;
    }
    return shown;
}

bool packFolder(const QString& folder, const QString& zipPath, const PackLimits& limits,
    QString* error, PackReport* report)
{
    PackReport unused;
    if (!report)
        report = &unused;
    PackLimits checked = limits;
    if (!checked.stopRequested)
        checked.stopRequested = [] { return false; };
    const auto root = QFile::encodeName(QDir(folder).absolutePath());
    const auto entries = StageWalk(root, checked).run(error);
    if (!entries)
        return false;
    QuaZip zip(zipPath);
    zip.setFileNameCodec("UTF-8");
    zip.setUtf8Enabled(true);
    zip.setOsCode(zipHostUnix);
    if (!zip.open(QuaZip::mdCreate)) {
        *error = "cannot create the binaries archive";
        return false;
    }
    if (packInto(&zip, root, *entries, checked, error, report))
        return true;
    // Looked at while the cut archive still takes its room.
    if (!checked.stopRequested() && diskIsFull(QFileInfo(zipPath).path()))
        *error += ": the service's disk is full";
    // A cut archive is no download.
    zip.close();
    QFile::remove(zipPath);
    return false;
}

} // namespace zelbuildd
