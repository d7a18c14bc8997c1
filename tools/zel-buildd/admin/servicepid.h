#pragma once

#include <QString>

#include <optional>

#include <sys/types.h>

namespace zelbuildd {

// The running service's process id in its work folder, locked (a POSIX record lock) for as
// long as it runs: a
// second service on the same folder is refused, and a command that edits what the service
// reads tells it to reload only while the lock shows it alive (a stale id is never signalled).
class ServicePid
{
public:
    static QString pathIn(const QString& workFolder);

    ServicePid() = default;
    ~ServicePid();
    ServicePid(const ServicePid&) = delete;
    ServicePid& operator=(const ServicePid&) = delete;

    // False, with the reason in `error`, when another service holds the folder.
    bool claim(const QString& workFolder, QString* error);

    // The id of the service that holds `workFolder`, or nothing when none runs there.
    static std::optional<pid_t> running(const QString& workFolder);

private:
    int fd_ = -1;
    QString path_;
};

} // namespace zelbuildd
