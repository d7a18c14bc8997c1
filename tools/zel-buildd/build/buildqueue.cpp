#include "build/buildqueue.h"

#include "archive/archive.h"
#include "build/compilecache.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <algorithm>

#include <sys/stat.h>

namespace zelbuildd {

qint64 diskUsage(const QStringList& folders)
{
    qint64 bytes = 0;
    for (const auto& folder : folders) {
        QDirIterator it(folder,
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            struct stat status {};
            if (::lstat(QFile::encodeName(it.next()).constData(), &status) == 0)
                bytes += static_cast<qint64>(status.st_blocks) * 512;
        }
    }
    return bytes;
}

BuildQueue::BuildQueue(
    int jobs, int waitingPerUser, std::chrono::seconds timeLimit, const Sandbox& sandbox,
    BuildRunner& runner, const CompileCache* cache)
    : waitingPerUser_(waitingPerUser)
    , timeLimit_(timeLimit)
    , sandbox_(sandbox)
    , runner_(runner)
    , cache_(cache)
{
    for (int i = 0; i < jobs; ++i)
        workers_.emplace_back([this] { work(); });
}

BuildQueue::~BuildQueue()
{
    shutdown();
}

bool BuildQueue::hasRoom(const QString& owner) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = waiting_.find(owner);
    return found == waiting_.end() || static_cast<int>(found->second.size()) < waitingPerUser_;
}

bool BuildQueue::enqueue(const std::shared_ptr<Project>& project)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& queue = waiting_[project->owner()];
        if (static_cast<int>(queue.size()) >= waitingPerUser_ || stopping_)
            return false;
        queue.push_back(project);
    }
    wake_.notify_all();
    return true;
}

bool BuildQueue::withdraw(const Project& project)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = waiting_.find(project.owner());
    if (found == waiting_.end())
        return false;
    auto& queue = found->second;
    const auto taken = std::find_if(queue.begin(), queue.end(),
        [&](const std::shared_ptr<Project>& waiting) { return waiting.get() == &project; });
    if (taken == queue.end())
        return false;
    queue.erase(taken);
    if (queue.empty())
        waiting_.erase(found);
    return true;
}

int BuildQueue::ahead(const Project& project) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto own = waiting_.find(project.owner());
    if (own == waiting_.end())
        return 0;
    const auto& queue = own->second;
    const auto at = std::find_if(queue.begin(), queue.end(),
        [&](const std::shared_ptr<Project>& waiting) { return waiting.get() == &project; });
    if (at == queue.end())
        return 0;
    // Each round starts one build of every user in turn: this one starts in the round of its
    // place in the owner's line, after the users whose turn comes first.
    const auto round = static_cast<size_t>(at - queue.begin());
    size_t ahead = round;
    for (const auto& [owner, builds] : waiting_) {
        if (owner != project.owner())
            ahead
                += std::min(builds.size(), round + (servedBefore(owner, project.owner()) ? 1 : 0));
    }
    return static_cast<int>(ahead);
}

bool BuildQueue::servedBefore(const QString& user, const QString& other) const
{
    const bool userWraps = user <= lastServed_;
    const bool otherWraps = other <= lastServed_;
    return userWraps != otherWraps ? otherWraps : user < other;
}

void BuildQueue::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable())
            worker.join();
    }
}

std::shared_ptr<Project> BuildQueue::takeNext()
{
    // Users in name order, starting after the one served last and wrapping around.
    auto candidate = waiting_.upper_bound(lastServed_);
    for (size_t tried = 0; tried < waiting_.size(); ++tried, ++candidate) {
        if (candidate == waiting_.end())
            candidate = waiting_.begin();
        if (candidate->second.empty() || running_.count(candidate->first))
            continue;
        auto project = candidate->second.front();
        candidate->second.pop_front();
        lastServed_ = candidate->first;
        if (candidate->second.empty())
            waiting_.erase(candidate);
        return project;
    }
    return nullptr;
}

void BuildQueue::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        std::shared_ptr<Project> project;
        wake_.wait(lock, [&] { return stopping_ || (project = takeNext()); });
        if (stopping_)
            return;
        running_.insert(project->owner());
        lock.unlock();
        build(project.get());
        lock.lock();
        running_.erase(project->owner());
        wake_.notify_all();
    }
}

void BuildQueue::build(Project* project)
{
    if (stopping_)
        return;
    const auto& change = project->workspaceChange();
    std::unique_lock<std::mutex> workspaceHeld;
    if (change.workspace)
        workspaceHeld = std::unique_lock<std::mutex>(change.workspace->building);
    project->startBuilding();
    QStringList binaries;
    // The time limit covers the packing too.
    const auto deadline = Clock::now() + timeLimit_;
    const bool applied = takeIntoWorkspace(project);
    const bool built
        = applied && runSteps(project, deadline) && packStage(project, deadline, &binaries);
    runner_.release(*project);
    if (change.workspace)
        workspaces_->release(change, applied);
    // A build cut short by a shutdown keeps its state; the next start reports it.
    if (stopping_)
        return;
    // Only the packed result stays (and a workspace's tree and build folder): sources and
    // build trees would fill the disk.
    for (const auto& folder : project->ownBuildFolders())
        QDir(folder).removeRecursively();
    project->setDiskBytes(diskUsage({ project->folder() }));
    if (built)
        project->finish(binaries);
}

// A build in a workspace first makes the workspace's tree the one its upload gives.
bool BuildQueue::takeIntoWorkspace(Project* project)
{
    const auto& change = project->workspaceChange();
    if (!change.workspace)
        return true;
    const auto failure = workspaces_->apply(change, project->uploadFolder());
    if (failure.isEmpty())
        return true;
    project->fail(failure + "; the next upload into this workspace sends the whole project");
    return false;
}

bool BuildQueue::runSteps(Project* project, Clock::time_point deadline)
{
    if (!QFile::exists(project->sourceFolder() + "/CMakeLists.txt")) {
        project->fail("the project has no CMakeLists.txt at its root (the common folder of "
                      "all uploaded files)");
        return false;
    }
    for (const auto& folder :
        { project->buildFolder(), project->stageFolder(), project->outputFolder() }) {
        if (!QDir().mkpath(folder)) {
            project->fail("cannot create the build folders");
            return false;
        }
    }
    if (!sandbox_.handOver(project->buildFolders())) {
        project->fail("cannot hand the build folders to the sandbox");
        return false;
    }
    const auto placeholders = placeholdersFor(*project);
    const Target& target = project->target();
    BuildJob job;
    job.project = project;
    job.steps = { { "configure",
                      expandPlaceholders(target.configure, placeholders)
                          + project->buildOptions().configureArguments() },
        { "build", expandPlaceholders(target.build, placeholders) },
        { "install", expandPlaceholders(target.install, placeholders) } };
    job.writableFolders = project->buildFolders();
    const auto cacheFolder = cache_ ? cache_->folderFor(project->owner(), sandbox_) : QString();
    if (!cacheFolder.isEmpty()) {
        job.writableFolders.prepend(cacheFolder);
        const auto& workspace = project->workspaceChange().workspace;
        job.environment
            = cache_->environment(cacheFolder, workspace ? workspace->folder() : project->folder());
        job.cacheFolder = cacheFolder;
        job.cacheBytes = cache_->sizeBytes();
    }
    // A workspace outlives the build, and so cannot live on a disk made for the build.
    job.ownDisk = !project->workspaceChange().workspace;
    job.timeLimit = timeLimit_;
    job.deadline = deadline;
    const auto failure = runner_.run(job, stopping_);
    if (!cacheFolder.isEmpty() && cache_->trim(cacheFolder))
        project->appendLog(QString("zel-buildd: your compile cache grew past its limit of %1 "
                                   "MiB and was emptied\n")
                               .arg(cache_->sizeBytes() / (1024 * 1024))
                               .toUtf8());
    if (failure.isEmpty())
        return true;
    if (!stopping_)
        project->fail(failure);
    return false;
}

QMap<QString, QString> BuildQueue::placeholdersFor(const Project& project) const
{
    return { { "src", project.sourceFolder() }, { "build", project.buildFolder() },
        { "stage", project.stageFolder() }, { "prefix", project.installPrefix() },
        { "os", project.target().os }, { "qt", project.toolkitVersion() },
        { "cpus", QString::number(runner_.cpusPerBuild()) } };
}

namespace {

// The folder the result is packed from, made when the install left none; empty with
// `error` set when the install left something else in its place, or files beside it.
QString resultFolder(const Project& project, const QString& result, QString* error)
{
    const auto stage = QDir::cleanPath(project.stageFolder());
    const auto folder = QDir::cleanPath(result);
    if (folder != stage && !folder.startsWith(stage + '/')) {
        *error = "the target's result folder " + result + " is not inside the stage";
        return {};
    }
    QString path = stage;
    const auto chain = QDir(stage).relativeFilePath(folder).split('/', Qt::SkipEmptyParts);
    QStringList outside;
    for (int i = 0; i < chain.size() && chain != QStringList { "." }; ++i) {
        const auto names = QDir(path).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const auto& name : names) {
            if (name != chain[i])
                outside << QDir(stage).relativeFilePath(path + '/' + name);
        }
        path += '/' + chain[i];
        struct stat status
        {
        };
        if (::lstat(QFile::encodeName(path).constData(), &status) == 0
            && !S_ISDIR(status.st_mode)) {
            *error = "the install left " + QDir(stage).relativeFilePath(path)
                + " as something other than a folder";
            return {};
        }
    }
    if (!outside.isEmpty()) {
        const auto prefix = project.installPrefix();
        *error = QString("the install wrote files outside the prefix %1 (%2): its rules name "
                         "absolute folders instead of ones relative to the prefix")
                     .arg(prefix,
                         (outside.size() > 10 ? outside.mid(0, 10) << "..." : outside)
                             .join(", ")
                             .left(1000));
        return {};
    }
    if (!QDir().mkpath(folder)) {
        *error = "cannot create the result folder";
        return {};
    }
    return folder;
}

void logMachinePath(Project* project, const QStringList& files)
{
    if (files.isEmpty())
        return;
    project->appendLog(QString("zel-buildd: warning: %1 installed text file(s) hold the path of "
                               "a folder of the build on the service (%2), which the result's "
                               "users do not have (the project's install rules wrote it): %3\n")
                           .arg(files.size())
                           .arg(project->buildFolders().join(", "), files.mid(0, 20).join(", "))
                           .toUtf8());
}

} // namespace

bool BuildQueue::packStage(Project* project, Clock::time_point deadline, QStringList* binaries)
{
    const auto name = QString("%1-%2.zip").arg(project->displayName(), project->target().os);
    PackLimits limits;
    limits.maxBytes = sandbox_.limits().stageBytes;
    limits.maxFiles = sandbox_.limits().stageFiles;
    limits.stopRequested = [&] {
        return stopping_ || project->cancelRequested() || Clock::now() >= deadline;
    };
    for (const auto& folder : project->buildFolders())
        limits.machinePaths.append(QFile::encodeName(folder));
    QString error;
    const auto folder = resultFolder(*project,
        expandPlaceholders({ project->target().result }, placeholdersFor(*project)).first(),
        &error);
    if (folder.isEmpty()) {
        project->fail(error);
        return false;
    }
    PackReport report;
    if (!packFolder(folder, project->outputFolder() + '/' + name, limits, &error, &report)) {
        if (stopping_)
            return false;
        if (project->cancelRequested())
            project->fail(cancelledByOwner);
        else if (Clock::now() >= deadline)
            project->fail(reasons::timeLimitReached("packing", timeLimit_));
        else
            project->fail(error);
        return false;
    }
    logMachinePath(project, report.holdingMachinePath);
    project->appendLog("zel-buildd: packed the installed files into " + name.toUtf8() + '\n');
    *binaries = QStringList { name };
    return true;
}

} // namespace zelbuildd
