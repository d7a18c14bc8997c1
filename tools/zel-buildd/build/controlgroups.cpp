#include "build/controlgroups.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelbuildd {

namespace {

constexpr int settleMs = 10;
constexpr int removeTimeoutMs = 5000;

struct Mount
{
    QString root;
    QString point;
    QString type;
    QStringList options;
};

QList<QByteArray> linesOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().split('\n');
}

std::vector<Mount> cgroupMounts()
{
    std::vector<Mount> mounts;
    for (const auto& line : linesOf("/proc/self/mountinfo")) {
        const auto separator = line.indexOf(" - ");
        if (separator < 0)
            continue;
        const auto fields = line.left(separator).split(' ');
        const auto tail = line.mid(separator + 3).split(' ');
        if (fields.size() < 5 || tail.size() < 3)
            continue;
        const auto type = QString::fromLatin1(tail[0]);
        if (type != "cgroup" && type != "cgroup2")
            continue;
        mounts.push_back({ QString::fromUtf8(fields[3]), QString::fromUtf8(fields[4]), type,
            QString::fromLatin1(tail[2]).split(',') });
    }
    return mounts;
}

// The service's group in the hierarchy of `controller` ("" for v2), as "N:list:path" of
// /proc/self/cgroup names it.
QString ownGroupPath(const QString& controller)
{
    for (const auto& line : linesOf("/proc/self/cgroup")) {
        const auto fields = QString::fromUtf8(line).split(':');
        if (fields.size() < 3)
            continue;
        const bool matches = controller.isEmpty()
            ? fields[0] == "0" && fields[1].isEmpty()
            : fields[1].split(',').contains(controller);
        if (matches)
            return fields.mid(2).join(':');
    }
    return {};
}

// The folder of `path` below a mount of its hierarchy.
QString folderOf(const Mount& mount, const QString& path)
{
    auto relative = path;
    if (mount.root != "/" && (relative == mount.root || relative.startsWith(mount.root + '/')))
        relative = relative.mid(mount.root.size());
    return QDir::cleanPath(mount.point + '/' + relative);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool writeValue(const QString& path, const QByteArray& value, QString* error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, value.constData(), value.size()) == value.size();
    const int cause = errno;
    if (fd >= 0)
        ::close(fd);
    if (!written && error)
        *error = QString("cannot write %1: %2").arg(path, systemError(cause));
    return written;
}

bool makeFolder(const QString& path, QString* error)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0755) == 0 || errno == EEXIST)
        return true;
    *error = QString("cannot make the control group %1: %2").arg(path, systemError(errno));
    return false;
}

// Removes an empty group; its last processes may take a moment to leave it.
void removeFolder(const QString& path)
{
    for (int waited = 0; ::rmdir(QFile::encodeName(path).constData()) != 0 && errno == EBUSY
         && waited < removeTimeoutMs;
         waited += settleMs)
        QThread::msleep(settleMs);
}

// The number after `key` in a "key value" file such as memory.events.
qint64 counter(const QString& path, const QByteArray& key)
{
    for (const auto& line : linesOf(path)) {
        const auto fields = line.split(' ');
        if (fields.size() == 2 && fields[0] == key)
            return fields[1].toLongLong();
    }
    return 0;
}

QList<pid_t> processesIn(const QString& folder)
{
    QList<pid_t> processes;
    for (const auto& line : linesOf(folder + "/cgroup.procs")) {
        if (!line.isEmpty())
            processes << static_cast<pid_t>(line.toLong());
    }
    return processes;
}

constexpr char serviceGroupPrefix[] = "zel-buildd-";

QString serviceGroupName()
{
    return serviceGroupPrefix + QString::number(::getpid());
}

// A service that was killed leaves its groups behind; those of a process that is gone are
// removed (only empty groups can be).
void removeStaleGroups(const QString& parent)
{
    const QDir folder(parent);
    for (const auto& name :
        folder.entryList({ QString(serviceGroupPrefix) + '*' }, QDir::Dirs | QDir::NoDotAndDotDot)) {
        const auto owner = name.mid(int(std::strlen(serviceGroupPrefix)));
        if (QFileInfo::exists("/proc/" + owner))
            continue;
        const QDir stale(folder.filePath(name));
        for (const auto& build : stale.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            ::rmdir(QFile::encodeName(stale.filePath(build)).constData());
        ::rmdir(QFile::encodeName(stale.path()).constData());
    }
}

} // namespace

BuildGroup::BuildGroup(bool unified, const QStringList& folders)
    : unified_(unified)
    , folders_(folders)
{
}

BuildGroup::~BuildGroup()
{
    killAll(removeTimeoutMs);
    for (const auto& folder : folders_)
        removeFolder(folder);
}

QString BuildGroup::memoryFolder() const
{
    return folders_.first();
}

QString BuildGroup::processFolder() const
{
    return folders_.last();
}

QStringList BuildGroup::joinFiles() const
{
    QStringList files;
    for (const auto& folder : folders_)
        files << folder + "/cgroup.procs";
    return files;
}

qint64 BuildGroup::outOfMemoryKills() const
{
    return unified_ ? counter(memoryFolder() + "/memory.events", "oom_kill")
                    : counter(memoryFolder() + "/memory.oom_control", "oom_kill");
}

qint64 BuildGroup::refusedForks() const
{
    return counter(processFolder() + "/pids.events", "max");
}

bool BuildGroup::killAll(int timeoutMs) const
{
    if (unified_ && QFileInfo::exists(memoryFolder() + "/cgroup.kill"))
        writeValue(memoryFolder() + "/cgroup.kill", "1", nullptr);
    for (int waited = 0;; waited += settleMs) {
        bool empty = true;
        for (const auto& folder : folders_) {
            for (const auto process : processesIn(folder)) {
                empty = false;
                if (process > 1)
                    ::kill(process, SIGKILL);
            }
        }
        if (empty)
            return true;
        if (waited >= timeoutMs)
            return false;
        QThread::msleep(settleMs);
    }
}

ControlGroups::ControlGroups()
{
    if (findUnified() || findSeparate())
        missing_.clear();
}

ControlGroups::~ControlGroups()
{
    for (const auto& folder : folders_)
        removeFolder(folder);
}

bool ControlGroups::findUnified()
{
    const auto path = ownGroupPath({});
    for (const auto& mount : cgroupMounts()) {
        if (mount.type != "cgroup2" || path.isEmpty())
            continue;
        const auto own = folderOf(mount, path);
        const auto offered = QString::fromLatin1(linesOf(own + "/cgroup.controllers").value(0));
        if (!offered.split(' ').contains("memory") || !offered.split(' ').contains("pids")) {
            missing_ = QString("the cgroup v2 group %1 offers no memory and pids controllers")
                           .arg(own);
            return false;
        }
        removeStaleGroups(own);
        const auto service = own + '/' + serviceGroupName();
        if (!writeValue(own + "/cgroup.subtree_control", "+memory +pids", &missing_)
            || !makeFolder(service, &missing_))
            return false;
        folders_ = QStringList { service };
        if (!writeValue(service + "/cgroup.subtree_control", "+memory +pids", &missing_)) {
            folders_.clear();
            removeFolder(service);
            return false;
        }
        unified_ = true;
        return true;
    }
    return false;
}

bool ControlGroups::findSeparate()
{
    const auto mounts = cgroupMounts();
    QStringList folders;
    for (const auto& controller : { QString("memory"), QString("pids") }) {
        const auto path = ownGroupPath(controller);
        const auto mount = std::find_if(mounts.begin(), mounts.end(), [&](const Mount& found) {
            return found.type == "cgroup" && found.options.contains(controller);
        });
        if (path.isEmpty() || mount == mounts.end()) {
            if (missing_.isEmpty())
                missing_ = QString("no cgroup v2 group with the memory and pids controllers and "
                                   "no cgroup v1 %1 hierarchy")
                               .arg(controller);
            break;
        }
        removeStaleGroups(folderOf(*mount, path));
        const auto service = folderOf(*mount, path) + '/' + serviceGroupName();
        QString error;
        if (!makeFolder(service, &error)) {
            missing_ = error;
            break;
        }
        folders << service;
    }
    if (folders.size() != 2) {
        for (const auto& folder : folders)
            removeFolder(folder);
        return false;
    }
    folders_ = folders;
    return true;
}

QString ControlGroups::describe() const
{
    if (!usable())
        return missing_;
    return (unified_ ? QString("cgroup v2 in ") : QString("cgroup v1 in ")) + folders_.join(", ");
}

std::unique_ptr<BuildGroup> ControlGroups::make(
    const QString& name, const Limits& limits, QString* error) const
{
    if (!usable()) {
        *error = missing_;
        return nullptr;
    }
    QStringList folders;
    for (const auto& parent : folders_) {
        if (!makeFolder(parent + '/' + name, error)) {
            for (const auto& folder : folders)
                removeFolder(folder);
            return nullptr;
        }
        folders << parent + '/' + name;
    }
    auto group = std::make_unique<BuildGroup>(unified_, folders);
    const auto memory = QByteArray::number(limits.memoryBytes);
    const auto processes = QByteArray::number(limits.processes);
    const auto memoryFolder = folders.first();
    const auto processFolder = folders.last();
    const bool limited = unified_
        ? writeValue(memoryFolder + "/memory.max", memory, error)
            && writeValue(processFolder + "/pids.max", processes, error)
        : writeValue(memoryFolder + "/memory.limit_in_bytes", memory, error)
            && writeValue(processFolder + "/pids.max", processes, error);
    if (!limited)
        return nullptr;
    // No way round the limit through swap, where the kernel counts it apart.
    if (unified_ && QFileInfo::exists(memoryFolder + "/memory.swap.max"))
        writeValue(memoryFolder + "/memory.swap.max", "0", nullptr);
    if (!unified_ && QFileInfo::exists(memoryFolder + "/memory.memsw.limit_in_bytes"))
        writeValue(memoryFolder + "/memory.memsw.limit_in_bytes", memory, nullptr);
    return group;
}

} // namespace zelbuildd
