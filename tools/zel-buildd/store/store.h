#pragma once

#include "store/project.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zelbuildd {

// What the service remembers of a project across restarts.
struct ProjectRecord
{
    QString id;
    QString owner;
    QString os;
    QString toolkitVersion;
    QString displayName;
    Project::Snapshot state;
};

// The projects' records in an SQLite file of the work folder, through Qt SQL. Qt allows a
// database connection only in the thread that opened it, so one thread of the store's own
// does every query. A save returns once the record is written, so a client never holds
// the id of a project the service could forget.
class ProjectStore
{
public:
    ProjectStore();
    ~ProjectStore();
    ProjectStore(const ProjectStore&) = delete;
    ProjectStore& operator=(const ProjectStore&) = delete;

    bool open(const QString& path, QString* error);
    // Every record, or none and `error` naming the file: a store that cannot be read whole
    // must never pass for one that holds fewer projects.
    std::optional<std::vector<ProjectRecord>> load(QString* error);
    void save(const ProjectRecord& record);
    void remove(const QString& id);
    // Waits until every queued change is written.
    void flush();
    // A consistent copy of the store in `target`, which must not exist, made while the
    // service may write (SQLite's VACUUM INTO reads one snapshot).
    bool backup(const QString& target, QString* error);

    static ProjectRecord recordOf(const Project& project);

private:
    using Task = std::function<void()>;
    void run(Task task);
    void post(Task task);
    void work();

    QString connection_;
    QString path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace zelbuildd
