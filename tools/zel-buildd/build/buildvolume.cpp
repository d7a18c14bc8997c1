#include "build/buildvolume.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zelbuildd {

namespace {

constexpr int commandTimeoutMs = 120000;
constexpr qint64 trialBytes = 16 * 1024 * 1024;
constexpr char imageName[] = ".volume.img";
constexpr char mountName[] = ".volume";
constexpr char trialName[] = ".volume-trial";

// Runs a system tool to its end; empty when it succeeded, else what it said.
QString runTool(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments, QIODevice::ReadOnly);
    if (!tool.waitForStarted(commandTimeoutMs))
        return QString("cannot start %1: %2").arg(program, tool.errorString());
    tool.waitForFinished(commandTimeoutMs);
    if (tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
        return {};
    return QString("%1 failed: %2")
        .arg(program, QString::fromLocal8Bit(tool.readAll()).trimmed().left(500));
}

qint64 freeBytesOf(const QString& folder)
{
    struct statvfs status
    {
    };
    if (::statvfs(QFile::encodeName(folder).constData(), &status) != 0)
        return 0;
    return static_cast<qint64>(status.f_bavail) * static_cast<qint64>(status.f_frsize);
}

// The image's blocks are allocated up front: a sparse image larger than the host's free
// space takes the build's writes and loses them once the host is full.
QString reserveImage(const QString& path, qint64 bytes)
{
    constexpr qint64 mebibyte = 1024 * 1024;
    const int descriptor = ::open(
        QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return QString("cannot create the build's disk image: %1").arg(strerror(errno));
    int failure = ::fallocate(descriptor, 0, 0, bytes) == 0 ? 0 : errno;
    // A file system without fallocate keeps a sparse image, where its free space holds it.
    if (failure == EOPNOTSUPP && freeBytesOf(QFileInfo(path).path()) >= bytes)
        failure = ::ftruncate(descriptor, bytes) == 0 ? 0 : errno;
    else if (failure == EOPNOTSUPP)
        failure = ENOSPC;
    ::close(descriptor);
    if (failure == 0)
        return {};
    // What a partly allocated image took is free again once it is gone.
    QFile::remove(path);
    const auto free = freeBytesOf(QFileInfo(path).path());
    if (failure == ENOSPC)
        return QString("the service has %1 MiB of free disk, a build needs %2")
            .arg(free / mebibyte)
            .arg(bytes / mebibyte);
    return QString("cannot create the build's disk image: %1").arg(strerror(failure));
}

void unmount(const QString& path)
{
    if (!runTool("umount", { path }).isEmpty())
        runTool("umount", { "--lazy", path });
}

} // namespace

BuildVolume::BuildVolume(const QString& projectFolder, const QStringList& folders)
    : image_(projectFolder + '/' + imageName)
    , mountPoint_(projectFolder + '/' + mountName)
    , folders_(folders)
{
}

std::unique_ptr<BuildVolume> BuildVolume::make(
    const QString& projectFolder, const QStringList& folders, qint64 bytes, QString* error)
{
    std::unique_ptr<BuildVolume> volume(new BuildVolume(projectFolder, folders));
    *error = reserveImage(volume->image_, bytes);
    if (!error->isEmpty())
        return nullptr;
    // No reserved blocks and no journal: the build gets its whole limit. No discard, which
    // would hand the image's reserved blocks back to the host.
    *error = runTool("mkfs.ext4",
        { "-q", "-F", "-m", "0", "-O", "^has_journal", "-E", "nodiscard,lazy_itable_init=1",
            volume->image_ });
    if (!error->isEmpty())
        return nullptr;
    if (!QDir().mkpath(volume->mountPoint_)) {
        *error = "cannot create " + volume->mountPoint_;
        return nullptr;
    }
    *error = runTool("mount", { "-o", "loop,nosuid,nodev", volume->image_, volume->mountPoint_ });
    if (!error->isEmpty())
        return nullptr;
    volume->mounted_ << volume->mountPoint_;
    for (const auto& folder : folders) {
        const auto moved = volume->mountPoint_ + '/' + QFileInfo(folder).fileName();
        // The copy keeps owners and modes, so the folders stay the step user's.
        *error = runTool("cp", { "-a", "--", folder, moved });
        if (!error->isEmpty()) {
            *error = "the project's files do not fit its disk limit: " + *error;
            return nullptr;
        }
        if (!QDir(folder).removeRecursively() || !QDir().mkpath(folder)) {
            *error = "cannot move " + folder + " onto the build's disk";
            return nullptr;
        }
        *error = runTool("mount", { "--bind", moved, folder });
        if (!error->isEmpty())
            return nullptr;
        volume->mounted_.prepend(folder);
    }
    return volume;
}

BuildVolume::~BuildVolume()
{
    for (const auto& path : mounted_)
        unmount(path);
    QFile::remove(image_);
    QDir().rmdir(mountPoint_);
}

qint64 BuildVolume::freeBytes() const
{
    return freeBytesOf(mountPoint_);
}

QString BuildVolume::missing(const QString& workFolder)
{
    if (::geteuid() != 0)
        return "a disk image per build needs the service to run as root";
    const auto trial = workFolder + '/' + trialName;
    if (!QDir().mkpath(trial))
        return "cannot create " + trial;
    QString error;
    make(trial, {}, trialBytes, &error);
    QDir(trial).removeRecursively();
    return error;
}

void BuildVolume::releaseLeftovers(const QString& workFolder)
{
    QFile mounts("/proc/self/mountinfo");
    if (!mounts.open(QIODevice::ReadOnly))
        return;
    QStringList below;
    for (const auto& line : mounts.readAll().split('\n')) {
        const auto fields = line.split(' ');
        if (fields.size() > 4 && QFile::decodeName(fields[4]).startsWith(workFolder + '/'))
            below << QFile::decodeName(fields[4]);
    }
    // The folders bound from a volume before the volume itself.
    std::sort(below.begin(), below.end(),
        [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const auto& path : below)
        unmount(path);
}

void BuildVolume::removeLeftovers(const QString& projectFolder)
{
    QFile::remove(projectFolder + '/' + imageName);
    QDir(projectFolder + '/' + mountName).removeRecursively();
}

} // namespace zelbuildd
