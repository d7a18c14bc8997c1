#include "sandbox.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

namespace zelbuildd {

namespace {

constexpr int probeTimeoutMs = 30000;
// nobody:nogroup, the step's user when the service runs as root.
constexpr uid_t stepUser = 65534;
constexpr gid_t stepGroup = 65534;

const QStringList hiddenSystemFolders { "/tmp", "/var/tmp", "/run", "/home", "/root" };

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

QStringList Sandbox::limitCommand() const
{
    const auto& limits = setup_.limits;
    return { "prlimit", QString("--nproc=%1").arg(limits.processes),
        QString("--fsize=%1").arg(limits.fileBytes),
        QString("--as=%1").arg(limits.addressSpaceBytes),
        QString("--cpu=%1").arg(limits.cpuSeconds), "--core=0", "--" };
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
    argv << "--ro-bind"
         << "/"
         << "/"
         << "--proc"
         << "/proc"
         << "--dev"
         << "/dev";
    for (const auto& folder : hiddenSystemFolders) {
        if (QFileInfo(folder).isDir())
            argv << "--tmpfs" << folder;
    }
    argv << "--perms"
         << "0711"
         << "--tmpfs" << setup_.workFolder;
    if (!projectFolder.isEmpty()) {
        argv << "--perms"
             << "0711"
             << "--dir" << projectFolder;
    }
    for (const auto& folder : writableFolders)
        argv << "--bind" << folder << folder;
    for (const auto& secret : setup_.secretFiles) {
        if (QFileInfo(secret).isFile())
            argv << "--ro-bind"
                 << "/dev/null" << QFileInfo(secret).absoluteFilePath();
    }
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
    const QStringList& writableFolders, const QString& workingFolder) const
{
    if (!setup_.enabled)
        return limitCommand() + argv;
    return confinement(projectFolder, writableFolders, workingFolder) + limitCommand() + argv;
}

std::optional<QString> Sandbox::probe() const
{
    QProcess trial;
    trial.setProcessChannelMode(QProcess::MergedChannels);
    const auto argv = confinement({}, {}, {}) + limitCommand() + QStringList { "true" };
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
