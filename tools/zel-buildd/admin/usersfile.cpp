#include "admin/usersfile.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelbuildd {

namespace {

std::string systemError(const std::string& what, const std::string& path)
{
    return what + ' ' + path + ": " + std::strerror(errno);
}

// The lock lives on a file of its own: the users file itself is replaced by each edit.
class EditLock
{
public:
    explicit EditLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~EditLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

} // namespace

bool readUsersFileLines(
    const std::string& path, std::vector<std::string>* lines, std::string* error)
{
    std::ifstream file(path);
    if (!file) {
        if (errno == ENOENT)
            return true;
        *error = systemError("cannot read the users file", path);
        return false;
    }
    std::string line;
    while (std::getline(file, line))
        lines->push_back(line);
    return true;
}

namespace {

bool writeAll(int fd, const std::string& text)
{
    size_t written = 0;
    while (written < text.size()) {
        const auto step = ::write(fd, text.data() + written, text.size() - written);
        if (step < 0 && errno == EINTR)
            continue;
        if (step <= 0)
            return false;
        written += static_cast<size_t>(step);
    }
    return true;
}

// The folder's entry of the rename reaches the disk too, so a crash leaves one of the two.
void syncFolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    const auto folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool replaceFile(const std::string& path, const std::vector<std::string>& lines, std::string* error)
{
    std::string text;
    for (const auto& line : lines)
        text += line + '\n';
    const auto aside = path + ".new";
    const int fd
        = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = systemError("cannot write", aside);
        return false;
    }
    struct stat old
    {
    };
    // The service may run as another user than the one who edits (root): it keeps its file.
    const bool owned = ::stat(path.c_str(), &old) != 0 || ::fchown(fd, old.st_uid, old.st_gid) == 0;
    const bool written = owned && ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    const int writeError = errno;
    ::close(fd);
    if (!written || ::rename(aside.c_str(), path.c_str()) != 0) {
        errno = written ? errno : writeError;
        *error = systemError("cannot replace the users file", path);
        ::unlink(aside.c_str());
        return false;
    }
    syncFolderOf(path);
    return true;
}

} // namespace

bool editUsersFile(const std::string& path, const UsersFileEdit& edit, std::string* error)
{
    const EditLock lock(path + ".lock");
    if (!lock.held()) {
        *error = systemError("cannot lock", path + ".lock");
        return false;
    }
    std::vector<std::string> lines;
    return readUsersFileLines(path, &lines, error) && edit(&lines, error)
        && replaceFile(path, lines, error);
}

int findUserLine(const std::vector<std::string>& lines, const std::string& user)
{
    const auto prefix = user + ':';
    for (size_t index = 0; index < lines.size(); ++index) {
        if (lines[index].compare(0, prefix.size(), prefix) == 0)
            return static_cast<int>(index);
    }
    return -1;
}

} // namespace zelbuildd
