#pragma once

#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace zelbuildd {

struct UnpackLimits
{
    int maxEntries = 100000;
    qint64 maxTotalBytes = qint64(2) * 1024 * 1024 * 1024;
    // Path components of one entry name, and folders the whole archive may create.
    int maxDepth = 64;
    int maxFolders = 20000;
    // The disk the unpacked project may take (the owner's remaining quota): each file by
    // the blocks its bytes fill, each folder one block.
    qint64 maxDiskBytes = std::numeric_limits<qint64>::max();
    // Asked for each larger total the unpacked files come to; refusing ends the unpack as
    // over quota.
    std::function<bool(qint64 bytes)> claimDisk;
    // Checked in the raw central directory before the zip library reads (and allocates) it.
    int maxNameBytes = 4096;
    qint64 maxDirectoryBytes = qint64(16) * 1024 * 1024;
};

// Reads the archive's central directory by hand, bounded by `limits`, and refuses an
// archive whose directory is too large, has too many entries or too long a name, or whose
// entries share or overlap their stored bytes (a zip bomb that inflates the same data
// many times). Empty when the directory is sound.
std::optional<QString> centralDirectoryRefusal(const QString& zipPath, const UnpackLimits& limits);

// The disk a file or folder is charged with: whole blocks.
constexpr qint64 diskBlockBytes = 4096;

struct UnpackResult
{
    bool unpacked = false;
    // Refused because it would take more disk than `UnpackLimits::maxDiskBytes`.
    bool overQuota = false;
    // Why the archive was refused; shown to the client, so it names the rule and at
    // most the offending entry, never a server path.
    QString refusal;
    // Not refused for what it holds: the server's own disk filled while it was written.
    bool serverDiskFull = false;
};

// Maps the client's entry names (often absolute paths such as /home/u/proj/src/main.cpp)
// to relative paths below their longest common directory. Refuses the whole list when
// one name has a ".." component, a backslash or NUL, or is empty after mapping. The
// mapped paths' components go to `mappedComponents` when given.
std::optional<QStringList> mapEntryNames(const QStringList& names, QString* refusal,
    std::vector<QStringList>* mappedComponents = nullptr);

// Unpacks `zipPath` into the new folder `projectDir`. Every entry is checked before the
// first byte is written, and on refusal `projectDir` is removed again, so a refused
// archive leaves nothing behind.
UnpackResult unpackProjectArchive(
    const QString& zipPath, const QString& projectDir, const UnpackLimits& limits = {});

// What packing a folder may take. Sizes are apparent ones: a sparse file costs its whole
// length to read and pack, whatever it takes on disk.
struct PackLimits
{
    qint64 maxBytes = std::numeric_limits<qint64>::max();
    qint64 maxFiles = std::numeric_limits<qint64>::max();
    // Asked between files and blocks; packing ends at once when it says so.
    std::function<bool()> stopRequested;
    // Paths of the build machine that installed text files should not hold; the files
    // that do are listed in `PackReport::holdingMachinePath`.
    QByteArrayList machinePaths;
};

struct PackReport
{
    // Text files (no NUL byte) that hold one of `PackLimits::machinePaths`, by name.
    QStringList holdingMachinePath;
};

// Packs everything below `folder` into a new zip with names relative to `folder`: files
// deflated with their unix permissions (programs stay executable), folders as folder
// entries, and symbolic links as links (their own target text as data), which is what
// unzip and bsdtar recreate. Fails, with the name shown, on a link whose target leaves
// `folder`, on a FIFO, socket or device, and on a name the archive cannot carry.
bool packFolder(const QString& folder, const QString& zipPath, const PackLimits& limits,
    QString* error, PackReport* report = nullptr);

// Whether the file system of `folder` has (almost) no room left: what a failed write
// there most likely met.
bool diskIsFull(const QString& folder);

// A file name of the installed files as a log line may show it: control characters,
// backslashes and bytes that are not UTF-8 as \xNN.
QString printableName(const QByteArray& name);

} // namespace zelbuildd
