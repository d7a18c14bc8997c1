#include "admin/servicepid.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace zelbuildd {

QString ServicePid::pathIn(const QString& workFolder)
{
    return workFolder + "/zel-buildd.pid";
}

ServicePid::~ServicePid()
{
    if (fd_ < 0)
        return;
    ::unlink(QFile::encodeName(path_).constData());
    ::close(fd_);
}

bool ServicePid::claim(const QString& workFolder, QString* error)
{
    path_ = pathIn(workFolder);
    fd_ = ::open(
        QFile::encodeName(path_).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        *error = QString("cannot write %1: %2")
                     .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd_, F_SETLK, &lock) != 0) {
        *error = QString("another zel-buildd runs on the work folder %1 (its process id is in %2)")
                     .arg(workFolder, path_);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    const auto text = std::to_string(::getpid()) + '\n';
    if (::ftruncate(fd_, 0) != 0
        || ::pwrite(fd_, text.data(), text.size(), 0) != ssize_t(text.size())) {
        *error = QString("cannot write %1: %2")
                     .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

std::optional<pid_t> ServicePid::running(const QString& workFolder)
{
    const int fd = ::open(
        QFile::encodeName(pathIn(workFolder)).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    std::optional<pid_t> pid;
    // Asked, not taken: a service starting meanwhile still gets its lock.
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
        char text[32] = {};
        if (::pread(fd, text, sizeof text - 1, 0) > 0) {
            const long value = std::strtol(text, nullptr, 10);
            if (value > 0)
                pid = static_cast<pid_t>(value);
        }
    }
    ::close(fd);
    return pid;
}

} // namespace zelbuildd
