#include "buildqueue.h"

#include "archive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <algorithm>

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelbuildd {

namespace {

constexpr int startTimeoutMs = 30000;
constexpr int outputPollMs = 200;
constexpr std::chrono::seconds diskCheckInterval { 1 };

// Marks every descriptor above stderr close-on-exec, so the step starts with 0-2 only: the
// service's sockets and pipes (and whatever a library opened without the flag) stay behind.
// Marking instead of closing keeps QProcess's own start-up pipe working until the exec.
void keepOnlyStandardDescriptors()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    const long highest = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < highest; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Runs in the child between fork and exec. Each step leads a process group of its own, so
// stopping a step also stops the compilers and tools it started. The server ignores SIGPIPE
// for its sockets; a build's pipelines need the default back.
void prepareStepChild()
{
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    keepOnlyStandardDescriptors();
}

class StepProcess : public QProcess
{
public:
    StepProcess()
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        setChildProcessModifier(prepareStepChild);
#endif
    }

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    void setupChildProcess() override { prepareStepChild(); }
#endif
};

} // namespace

qint64 diskUsage(const QStringList& folders)
{
    qint64 bytes = 0;
    for (const auto& folder : folders) {
        // System makes sockets, devices and dangling links show up. Links to folders are not
        // followed, so nothing outside the tree is counted.
        QDirIterator it(folder,
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            // lstat() measures a link itself, not its target. st_blocks counts units of 512 bytes
            // whatever the file system's block size. A file that vanishes during the walk, as in a
            // running build, adds nothing.
            struct stat status {};
            if (::lstat(QFile::encodeName(it.next()).constData(), &status) == 0)
                bytes += static_cast<qint64>(status.st_blocks) * 512;
        }
    }
    return bytes;
}

namespace {

QByteArray commandLine(const QStringList& argv)
{
    return "$ " + argv.join(' ').toUtf8() + '\n';
}

// `group` is the step's own process id, taken when it started: once Qt has reaped the step,
// processId() is 0, and kill(0, ...) would end every process of the service's own group (and
// whoever started it). A step that has ended leaves its group to the sandbox's PID namespace
// and the build's control group.
void stopGroup(StepProcess* process, pid_t group)
{
    if (group > 1 && process->state() != QProcess::NotRunning)
        ::kill(-group, SIGKILL);
    process->waitForFinished(-1);
}

} // namespace

BuildQueue::BuildQueue(
    int jobs, int waitingPerUser, std::chrono::seconds timeLimit, const Sandbox& sandbox)
    : waitingPerUser_(waitingPerUser)
    , timeLimit_(timeLimit)
    , sandbox_(sandbox)
{
    for (int i = 0; i < jobs; ++i)
        workers_.emplace_back([this] { work(); });
}

BuildQueue::~BuildQueue()
{
    // Destroying a std::thread that was not joined ends the process, so the workers have to be
    // gone before the members are.
    shutdown();
}

bool BuildQueue::hasRoom(const QString& owner) const
{
    // The answer holds only for this moment: another request may take the place first, so
    // enqueue() checks again under its own lock.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = waiting_.find(owner);
    return found == waiting_.end() || static_cast<int>(found->second.size()) < waitingPerUser_;
}

bool BuildQueue::enqueue(const std::shared_ptr<Project>& project)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& queue = waiting_[project->owner()];
        // Only waiting builds count, not the running one: with a limit of 2, an owner can have one
        // build running and two behind it.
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
    // Compared by address, so the caller must pass the very object that was queued. A build a
    // worker has already taken is no longer here and gives false.
    const auto taken = std::find_if(queue.begin(), queue.end(),
        [&](const std::shared_ptr<Project>& waiting) { return waiting.get() == &project; });
    if (taken == queue.end())
        return false;
    queue.erase(taken);
    // Without its last build the owner's entry goes too; `queue` refers into that entry and must
    // not be used afterwards.
    if (queue.empty())
        waiting_.erase(found);
    return true;
}

void BuildQueue::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex: otherwise a worker that had just found stopping_ false could go to
        // sleep after the notification and never be joined.
        stopping_ = true;
        waiting_.clear();
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        // A second call, such as the destructor's after an explicit shutdown, finds the threads
        // joined and passes over them.
        if (worker.joinable())
            worker.join();
    }
}

// Needs mutex_ held. The build returned is already out of its queue; null means that no waiting
// owner is free to start one.
std::shared_ptr<Project> BuildQueue::takeNext()
{
    // Users in name order, starting after the one served last and wrapping around.
    auto candidate = waiting_.upper_bound(lastServed_);
    // With a, b and c waiting and b served last, the order tried is c, a, b. The count ends the
    // loop after one round, and an empty map never gets as far as begin().
    for (size_t tried = 0; tried < waiting_.size(); ++tried, ++candidate) {
        if (candidate == waiting_.end())
            candidate = waiting_.begin();
        if (candidate->second.empty() || running_.count(candidate->first))
            continue;
        auto project = candidate->second.front();
        candidate->second.pop_front();
        // Copied before the entry may be erased below. The name need not stay in the map, since
        // upper_bound() also finds the place after a missing key.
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
        // The condition itself takes the build, so a wake-up without a free owner just goes back
        // to sleep. stopping_ comes first, so nothing is taken once shutdown began.
        wake_.wait(lock, [&] { return stopping_ || (project = takeNext()); });
        if (stopping_)
            return;
        // The lock has been held since takeNext(), so no other worker can start a second build of
        // this owner in between.
        running_.insert(project->owner());
        lock.unlock();
        build(project.get());
        lock.lock();
        running_.erase(project->owner());
        // The owner is free again, which may make their next build eligible for a worker that had
        // passed it over.
        wake_.notify_all();
    }
}

void BuildQueue::build(Project* project)
{
    if (stopping_)
        return;
    project->startBuilding();
    QStringList binaries;
    const bool built = runSteps(project) && packStage(project, &binaries);
    // A build cut short by a shutdown keeps its state; the next start reports it.
    if (stopping_)
        return;
    // Only the packed result stays: sources and build trees would fill the disk.
    for (const auto& folder : project->buildFolders())
        QDir(folder).removeRecursively();
    project->setDiskBytes(diskUsage({ project->folder() }));
    if (built)
        project->finish(binaries);
}

bool BuildQueue::runSteps(Project* project)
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
    const QMap<QString, QString> placeholders { { "src", project->sourceFolder() },
        { "build", project->buildFolder() }, { "stage", project->stageFolder() },
        { "os", project->target().os }, { "qt", project->toolkitVersion() } };
    const Target& target = project->target();
    const Step steps[] = { { "configure", expandPlaceholders(target.configure, placeholders) },
        { "build", expandPlaceholders(target.build, placeholders) },
        { "install", expandPlaceholders(target.install, placeholders) } };

    const auto deadline = Clock::now() + timeLimit_;
    for (const auto& step : steps) {
        const auto failure = runStep(project, step, deadline);
        if (!failure.isEmpty()) {
            if (!stopping_)
                project->fail(failure);
            return false;
        }
    }
    return true;
}

QString BuildQueue::runStep(Project* project, const Step& step, Clock::time_point deadline)
{
    project->appendLog(commandLine(step.argv));
    const auto argv = sandbox_.wrap(
        step.argv, project->folder(), project->buildFolders(), project->buildFolder());
    StepProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(project->buildFolder());
    process.setEnvironment(Sandbox::environment());
    process.setProgram(argv.first());
    process.setArguments(argv.mid(1));
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(startTimeoutMs))
        return QString("the %1 step could not start %2: %3")
            .arg(step.name, step.argv.first(), process.errorString());
    const auto group = static_cast<pid_t>(process.processId());

    bool timedOut = false;
    bool cancelled = false;
    bool overDisk = false;
    auto nextDiskCheck = Clock::now();
    while (process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(outputPollMs);
        project->appendLog(process.readAll());
        timedOut = Clock::now() >= deadline;
        cancelled = stopping_ || project->cancelRequested();
        if (Clock::now() >= nextDiskCheck) {
            overDisk = diskUsage(project->buildFolders()) > sandbox_.limits().diskBytes;
            nextDiskCheck = Clock::now() + diskCheckInterval;
        }
        if (timedOut || cancelled || overDisk)
            stopGroup(&process, group);
    }
    project->appendLog(process.readAll());

    if (overDisk)
        return QString("the %1 step was stopped: the build used more than its disk limit of "
                       "%2 MiB")
            .arg(step.name)
            .arg(sandbox_.limits().diskBytes / (1024 * 1024));
    if (cancelled && !stopping_)
        return cancelledByOwner;
    if (cancelled)
        return "the service stopped";
    if (timedOut)
        return QString("the %1 step was stopped: the build time limit of %2 s was reached")
            .arg(step.name)
            .arg(timeLimit_.count());
    if (process.exitStatus() != QProcess::NormalExit)
        return QString("the %1 step crashed").arg(step.name);
    if (process.exitCode() != 0)
        return QString("the %1 step failed with exit code %2")
            .arg(step.name)
            .arg(process.exitCode());
    return {};
}

bool BuildQueue::packStage(Project* project, QStringList* binaries)
{
    const auto name = QString("%1-%2.zip").arg(project->displayName(), project->target().os);
    QString error;
    if (!packFolder(project->stageFolder(), project->outputFolder() + '/' + name, &error)) {
        project->fail(error);
        return false;
    }
    project->appendLog("zel-buildd: packed the installed files into " + name.toUtf8() + '\n');
    *binaries = QStringList { name };
    return true;
}

} // namespace zelbuildd
