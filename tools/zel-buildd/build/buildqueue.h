#pragma once

#include "build/buildrunner.h"
#include "store/project.h"
#include "build/sandbox.h"
#include "store/project.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zelbuildd {

class CompileCache;
class Workspaces;

// Bytes of disk the folders take, as allocated (a sparse file counts what it uses).
qint64 diskUsage(const QStringList& folders);

// Runs project builds on threads of its own, off the HTTP threads: hands configure, build
// and install to the runner (sandboxed here, or as a job on a cluster), then packs the
// staged files for download. There are as many threads as builds may run at once, so a
// cluster gets a build only when a slot is free. Each user has at most one build running and a few waiting; free build slots
// go to the users in turn, so one user's many builds never hold another's back.
class BuildQueue
{
public:
    BuildQueue(int jobs, int waitingPerUser, std::chrono::seconds timeLimit,
        const Sandbox& sandbox, BuildRunner& runner, const CompileCache* cache = nullptr);
    ~BuildQueue();

    // False when the owner already has as many builds waiting as allowed.
    bool enqueue(const std::shared_ptr<Project>& project);
    bool hasRoom(const QString& owner) const;
    // Takes a waiting build out of the queue; false when it is not waiting (any more).
    bool withdraw(const Project& project);
    // How many waiting builds the queue will start before this one, as it stands now; 0 once a
    // worker has taken it.
    int ahead(const Project& project) const;
    // Drops queued builds, stops running ones and waits for their threads.
    void shutdown();
    // Where builds of uploads into a workspace keep their trees; set before the first build.
    void setWorkspaces(Workspaces* workspaces) { workspaces_ = workspaces; }

private:
    using Clock = std::chrono::steady_clock;

    void work();
    // The next build of the user after the one served last who has none running.
    std::shared_ptr<Project> takeNext();
    // Whether takeNext() comes to `user` before `other` in a round.
    bool servedBefore(const QString& user, const QString& other) const;
    void build(Project* project);
    bool takeIntoWorkspace(Project* project);
    bool runSteps(Project* project, Clock::time_point deadline);
    bool packStage(Project* project, Clock::time_point deadline, QStringList* binaries);
    QMap<QString, QString> placeholdersFor(const Project& project) const;

    const int waitingPerUser_;
    const std::chrono::seconds timeLimit_;
    const Sandbox& sandbox_;
    BuildRunner& runner_;
    const CompileCache* cache_;
    Workspaces* workspaces_ = nullptr;
    std::atomic<bool> stopping_ { false };
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<QString, std::deque<std::shared_ptr<Project>>> waiting_;
    std::set<QString> running_;
    QString lastServed_;
    std::vector<std::thread> workers_;
};

} // namespace zelbuildd
