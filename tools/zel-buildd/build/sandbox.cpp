#include "build/sandbox.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>

#include <unistd.h>

namespace zelbuildd {

namespace {

constexpr int probeTimeoutMs = 30000;
// nobody:nogroup, the step's user when the service runs as root.
constexpr uid_t stepUser = 65534;
constexpr gid_t stepGroup = 65534;

// The read-only system a toolchain needs: programs and libraries, and of /etc what the
// dynamic loader, the compilers' alternatives, user and time-zone lookups read. Nothing of
// /home, /root, /var, /opt, /srv, /mnt, the service user's folders or the rest of /etc.
const QStringList systemFolders { "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32" };
const QStringList systemConfiguration { "alternatives", "ld.so.cache", "ld.so.conf",
    "ld.so.conf.d", "passwd", "group", "nsswitch.conf", "localtime", "timezone", "os-release",
    "debian_version", "hosts", "host.conf", "gai.conf", "protocols", "services", "ccache.conf",
    "perl", "python3*" };
// Of /sys only what tells the processor count.
constexpr char processorFolder[] = "/sys/devices/system/cpu";
constexpr char scratchFolder[] = "/tmp";
constexpr char sharedMemoryFolder[] = "/dev/shm";
// What the sandbox itself makes at its root, besides the system.
const QStringList createdFolders { "/etc", "/sys", "/proc", "/dev", "/tmp", "/var", "/var/tmp" };

bool isWithin(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder + '/');
}

QString linkText(const QString& path)
{
    char target[4096];
    const auto length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return length > 0 ? QFile::decodeName(QByteArray(target, int(length))) : QString();
}

// A system folder that is a link (merged /usr) stays the same link; a real one is bound.
void addSystemFolder(QStringList* argv, const QString& folder)
{
    const QFileInfo info(folder);
    if (info.isSymLink())
        *argv << "--symlink" << linkText(folder) << folder;
    else if (info.isDir())
        *argv << "--ro-bind" << folder << folder;
}

QStringList systemConfigurationPaths()
{
    QStringList paths;
    const QDir etc("/etc");
    for (const auto& name : etc.entryList(systemConfiguration,
             QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        if (QFileInfo(etc.filePath(name)).exists())
            paths << etc.filePath(name);
    }
    return paths;
}

// The folders the sandbox makes for a bound path are 0700 unless told otherwise; the
// step's user must pass through them.
void addPassableFolders(QStringList* argv, const QString& path, const QStringList& mountPoints)
{
    QString folder;
    for (const auto& part : path.split('/', Qt::SkipEmptyParts)) {
        folder += '/' + part;
        if (!mountPoints.contains(folder))
            *argv << "--perms"
                  << "0711"
                  << "--dir" << folder;
    }
}

bool changeOwner(const QString& path)
{
    return ::lchown(QFile::encodeName(path).constData(), stepUser, stepGroup) == 0;
}

} // namespace

Sandbox::Sandbox(const Setup& setup)
    : setup_(setup)
    , asRoot_(::geteuid() == 0)
{
}

QStringList Sandbox::environment()
{
    return { "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp", "TMPDIR=/tmp", "LANG=C.UTF-8" };
}

QStringList Sandbox::limitCommand(bool inGroup) const
{
    const auto& limits = setup_.limits;
    QStringList argv { "prlimit" };
    // The process limit of prlimit counts every process of the user, so concurrent builds
    // (and anything else of that user) would share it; a build's group counts its own.
    if (!inGroup)
        argv << QString("--nproc=%1").arg(limits.processes);
    return argv
        << QStringList { QString("--fsize=%1").arg(limits.fileBytes),
               QString("--as=%1").arg(limits.addressSpaceBytes),
               QString("--cpu=%1").arg(limits.cpuSeconds), "--core=0", "--" };
}

namespace {

// The step joins the build's groups before anything else runs, so every process it starts
// is in them from its first instruction.
QStringList joinCommand(const BuildGroup* group)
{
    if (!group)
        return {};
    return QStringList { "sh", "-c",
               "while [ \"$1\" != -- ]; do echo 0 > \"$1\" || exit 125; shift; done; shift; "
               "exec \"$@\"",
               "zel-buildd-join" }
        + group->joinFiles() + QStringList { "--" };
}

} // namespace

std::unique_ptr<BuildGroup> Sandbox::makeGroup(const QString& name, QString* error) const
{
    if (!groupsBuilds())
        return nullptr;
    return setup_.groups->make(
        name, { setup_.limits.memoryBytes, setup_.limits.processes }, error);
}

QStringList Sandbox::confinement(const QString& projectFolder, const QStringList& writableFolders,
    const QString& workingFolder) const
{
    QStringList argv { "bwrap", "--die-with-parent", "--new-session", "--unshare-ipc",
        "--unshare-pid", "--unshare-net", "--unshare-uts", "--unshare-cgroup-try" };
    // Root needs no user namespace to set the sandbox up, and one would map the step back
    // to root; it drops to an unprivileged user instead (below).
    if (!asRoot_)
        argv << "--unshare-user";
    // The root is an empty file system of the sandbox's own, read-only at the end: only
    // what is bound below exists in it.
    QStringList bound;
    for (const auto& folder : systemFolders) {
        addSystemFolder(&argv, folder);
        bound << folder;
    }
    argv << "--perms"
         << "0755"
         << "--dir"
         << "/etc";
    for (const auto& path : systemConfigurationPaths()) {
        argv << "--ro-bind" << path << path;
        bound << path;
    }
    if (QFileInfo(processorFolder).isDir()) {
        argv << "--perms"
             << "0755"
             << "--dir"
             << "/sys"
             << "--perms"
             << "0755"
             << "--dir"
             << "/sys/devices"
             << "--perms"
             << "0755"
             << "--dir"
             << "/sys/devices/system"
             << "--ro-bind" << processorFolder << processorFolder;
    }
    // Every writable file system has a size, so a build cannot fill the host's memory
    // through them; their pages count in the build's memory limit too.
    const auto& limits = setup_.limits;
    argv << "--proc"
         << "/proc"
         << "--dev"
         << "/dev"
         << "--perms"
         << "1777"
         << "--size" << QString::number(limits.sharedMemoryBytes) << "--tmpfs"
         << sharedMemoryFolder << "--remount-ro"
         << "/dev"
         << "--perms"
         << "1777"
         << "--size" << QString::number(limits.scratchBytes) << "--tmpfs" << scratchFolder
         << "--perms"
         << "0755"
         << "--dir"
         << "/var"
         << "--symlink"
         << "../tmp"
         << "/var/tmp";
    if (!projectFolder.isEmpty()) {
        addPassableFolders(&argv, projectFolder, createdFolders);
        for (const auto& folder : writableFolders) {
            // A folder outside the project's (the owner's compile cache) needs a way in too.
            if (!isWithin(folder, projectFolder))
                addPassableFolders(&argv, QFileInfo(folder).path(), createdFolders);
            argv << "--bind" << folder << folder;
            bound << folder;
        }
    }
    // Only a secret that lies in something bound could be seen at all.
    for (const auto& secret : setup_.secretFiles) {
        const auto path = QFileInfo(secret).absoluteFilePath();
        if (QFileInfo(path).isFile()
            && std::any_of(bound.begin(), bound.end(),
                [&](const QString& folder) { return isWithin(path, folder); }))
            argv << "--ro-bind"
                 << "/dev/null" << path;
    }
    argv << "--remount-ro"
         << "/";
    if (!workingFolder.isEmpty())
        argv << "--chdir" << workingFolder;
    argv << "--clearenv";
    for (const auto& variable : environment()) {
        const auto equals = variable.indexOf('=');
        argv << "--setenv" << variable.left(equals) << variable.mid(equals + 1);
    }
    argv << "--";
    if (asRoot_) {
        argv << "setpriv" << QString("--reuid=%1").arg(stepUser)
             << QString("--regid=%1").arg(stepGroup) << "--clear-groups"
             << "--inh-caps=-all"
             << "--bounding-set=-all"
             << "--no-new-privs"
             << "--";
    }
    return argv;
}

QStringList Sandbox::wrap(const QStringList& argv, const QString& projectFolder,
    const QStringList& writableFolders, const QString& workingFolder, const BuildGroup* group,
    bool processesCounted) const
{
    const auto limited = limitCommand(group != nullptr || processesCounted) + argv;
    if (!setup_.enabled)
        return joinCommand(group) + limited;
    return joinCommand(group) + confinement(projectFolder, writableFolders, workingFolder)
        + limited;
}

std::optional<QString> Sandbox::probe() const
{
    QProcess trial;
    trial.setProcessChannelMode(QProcess::MergedChannels);
    QString groupError;
    const auto group = makeGroup("trial", &groupError);
    if (groupsBuilds() && !group)
        return groupError;
    const auto argv = joinCommand(group.get()) + confinement({}, {}, {})
        + limitCommand(group != nullptr) + QStringList { "true" };
    trial.start(argv.first(), argv.mid(1));
    if (!trial.waitForStarted(probeTimeoutMs))
        return QString("bwrap cannot be started (%1); install bubblewrap").arg(trial.errorString());
    trial.waitForFinished(probeTimeoutMs);
    if (trial.exitStatus() != QProcess::NormalExit || trial.exitCode() != 0)
        return QString("a trial step failed in bwrap: %1")
            .arg(QString::fromLocal8Bit(trial.readAll()).trimmed());
    return std::nullopt;
}

bool Sandbox::handOver(const QStringList& folders) const
{
    if (!setup_.enabled || !asRoot_)
        return true;
    for (const auto& folder : folders) {
        if (!changeOwner(folder))
            return false;
        QDirIterator it(folder,
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            if (!changeOwner(it.next()))
                return false;
        }
    }
    return true;
}

} // namespace zelbuildd
