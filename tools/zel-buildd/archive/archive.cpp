#include "archive/archive.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <QHash>

#include <algorithm>
#include <vector>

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
        *refusal = "archive refused: it unpacks to more than the size limit";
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
        // NewOnly: a duplicate entry must not silently replace an earlier file.
        if (!output.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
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
                *refusal = "archive refused: it unpacks to more than the size limit";
                return false;
            }
            if (!claim(chargedBytes_ + diskCharge(*fileBytes))) {
                overQuota_ = true;
                *refusal = overQuotaRefusal;
                return false;
            }
            if (output->write(buffer.constData(), read) != read) {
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

bool addFileToZip(QuaZip* zip, const QString& path, const QString& name,
    const std::function<bool()>& stopRequested)
{
    QFile input(path);
    if (!input.open(QIODevice::ReadOnly))
        return false;
    QuaZipNewInfo info(name, path);
    QuaZipFile output(zip);
    if (!output.open(QIODevice::WriteOnly, info, nullptr, 0, Z_DEFLATED))
        return false;
    QByteArray buffer(copyChunkBytes, Qt::Uninitialized);
    for (qint64 read; (read = input.read(buffer.data(), buffer.size())) > 0;) {
        if (stopRequested() || output.write(buffer.constData(), read) != read)
            return false;
    }
    output.close();
    return output.getZipError() == ZIP_OK;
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
        if (!entry.isDirectory && !extractor.extractCurrent(entry, &refusal))
            return refused(projectDir, refusal, extractor.overQuota());
    }
    if (zip.getZipError() != UNZ_OK || index != entries.size())
        return refused(projectDir, "archive refused: its directory cannot be read");
    return { true, false, {} };
}

namespace {

// Empty when the folder's files are within the limits, else why not. Links leading out
// are found by the packing itself.
QString packingRefusal(const QString& folder, const PackLimits& limits)
{
    qint64 files = 0;
    qint64 bytes = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo file(it.next());
        bytes += file.size();
        if (++files > limits.maxFiles)
            return QString("the installed files are more than %1 files").arg(limits.maxFiles);
        if (bytes > limits.maxBytes)
            return QString("the installed files are larger than %1 MiB (a sparse file counts at "
                           "its full length)")
                .arg(limits.maxBytes / (1024 * 1024));
        if (limits.stopRequested())
            return "packing was stopped";
    }
    return {};
}

bool packInto(QuaZip* zip, const QString& folder, const PackLimits& limits, QString* error)
{
    const QDir root(folder);
    const auto canonicalRoot = root.canonicalPath() + '/';
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const auto path = files.next();
        const auto name = root.relativeFilePath(path);
        // The packer runs outside the sandbox: a link the build left must not make it read
        // a file the build itself could not.
        if (!QFileInfo(path).canonicalFilePath().startsWith(canonicalRoot)) {
            *error = "the installed files hold a link that leads out of them: " + name.left(200);
            return false;
        }
        if (!addFileToZip(zip, path, name, limits.stopRequested)) {
            *error = limits.stopRequested() ? QString("packing was stopped") : "cannot pack " + name;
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

bool packFolder(
    const QString& folder, const QString& zipPath, const PackLimits& limits, QString* error)
{
    PackLimits checked = limits;
    if (!checked.stopRequested)
        checked.stopRequested = [] { return false; };
    *error = packingRefusal(folder, checked);
    if (!error->isEmpty())
        return false;
    QuaZip zip(zipPath);
    zip.setFileNameCodec("UTF-8");
    zip.setUtf8Enabled(true);
    zip.setOsCode(zipHostUnix);
    if (!zip.open(QuaZip::mdCreate)) {
        *error = "cannot create the binaries archive";
        return false;
    }
    if (packInto(&zip, folder, checked, error))
        return true;
    // A cut archive is no download.
    zip.close();
    QFile::remove(zipPath);
    return false;
}

} // namespace zelbuildd
