#include "store/project.h"

#include <algorithm>
#include <cstdio>

namespace zelbuildd {

QString statusName(BuildStatus status)
{
    switch (status) {
    case BuildStatus::Queued:
        return "queued";
    case BuildStatus::Building:
        return "building";
    case BuildStatus::Finished:
        return "finished";
    case BuildStatus::Failed:
        return "failed";
    case BuildStatus::Cancelled:
        return "cancelled";
    }
    return "failed";
}


void BoundedLog::append(const QByteArray& text)
{
    text_.append(text);
    end_ += text.size();
    const int excess = text_.size() - capacity;
    if (excess <= 0)
        return;
    // Cut at a line start where one is near, so the log does not open mid-line.
    const int nextLine = text_.indexOf('\n', excess);
    const int cut = nextLine >= 0 && nextLine - excess < 4096 ? nextLine + 1 : excess;
    text_.remove(0, cut);
}

Project::Project(const QString& id, const QString& owner, const QString& folder,
    const Target& target, const QString& toolkitVersion)
    : id_(id)
    , owner_(owner)
    , folder_(folder)
    , target_(target)
    , toolkitVersion_(toolkitVersion)
{
}

Project::Snapshot Project::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return { status_, log_.text(), binaries_, ended_, diskBytes_, created_, jobId_, log_.end() };
}

Project::Progress Project::progress() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return { status_, log_.end() };
}

QString Project::binaryPath(const QString& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != BuildStatus::Finished || !binaries_.contains(name))
        return {};
    return outputFolder() + '/' + name;
}

void Project::startBuilding()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = BuildStatus::Building;
        started_ = QDateTime::currentDateTimeUtc();
    }
    reportState(BuildStatus::Building);
    changed();
}

// One line on standard error per change of a build's state, for the journal, with the time
// since its upload was accepted; the time it waited or ran to the timing observer.
void Project::reportState(BuildStatus status, const QString& reason)
{
    QDateTime created;
    QDateTime started;
    TimingObserver timing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        created = created_;
        started = started_;
        timing = timing_;
    }
    const auto now = QDateTime::currentDateTimeUtc();
    auto line = QString("zel-buildd: build %1 %2 %3ms user=%4")
                    .arg(id_, statusName(status))
                    .arg(created.msecsTo(now))
                    .arg(owner_);
    if (!reason.isEmpty())
        line += ": " + reason;
    std::fprintf(stderr, "%s\n", qPrintable(line));
    // A build cancelled while it waited never ran.
    if (timing && started.isValid())
        timing(status, (status == BuildStatus::Building ? created : started).msecsTo(now) / 1000.0);
}

void Project::appendLog(const QByteArray& text)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.append(text);
    }
    progressed();
}

void Project::finish(const QStringList& binaries)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        binaries_ = binaries;
        status_ = BuildStatus::Finished;
        ended_ = QDateTime::currentDateTimeUtc();
    }
    reportState(BuildStatus::Finished);
    changed();
}

void Project::fail(const QString& reason)
{
    const auto ending
        = reason == QLatin1String(cancelledByOwner) ? BuildStatus::Cancelled : BuildStatus::Failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.append("zel-buildd: " + reason.toUtf8() + '\n');
        status_ = ending;
        ended_ = QDateTime::currentDateTimeUtc();
    }
    reportState(ending, reason);
    changed();
}

void Project::setDiskBytes(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    diskBytes_ = bytes;
}

void Project::setJobId(const QString& jobId)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobId_ = jobId;
    }
    changed();
}

void Project::restore(const Snapshot& state)
{
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = state.status;
    log_ = BoundedLog();
    log_.append(state.log);
    binaries_ = state.binaries;
    ended_ = state.ended;
    diskBytes_ = state.diskBytes;
    created_ = state.created;
    jobId_ = state.jobId;
}

void Project::setTimingObserver(TimingObserver observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    timing_ = std::move(observer);
}

void Project::setStatusObserver(std::function<void(const Project&)> observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

void Project::setProgressObserver(std::function<void()> observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    progressObserver_ = std::move(observer);
}

void Project::changed()
{
    std::function<void(const Project&)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = observer_;
    }
    if (observer)
        observer(*this);
    progressed();
}

void Project::progressed()
{
    std::function<void()> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = progressObserver_;
    }
    if (observer)
        observer();
}

void ProjectRegistry::setObservers(Observer changed, Observer removed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    changed_ = std::move(changed);
    removed_ = std::move(removed);
}

void ProjectRegistry::setProgressObserver(std::function<void()> observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    progressed_ = std::move(observer);
}

void ProjectRegistry::setTimingObserver(Project::TimingObserver observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    timing_ = std::move(observer);
}

void ProjectRegistry::add(const std::shared_ptr<Project>& project)
{
    Observer changed;
    std::function<void()> progressed;
    Project::TimingObserver timing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        projects_[project->id()] = project;
        changed = changed_;
        progressed = progressed_;
        timing = timing_;
    }
    project->setStatusObserver(changed);
    project->setProgressObserver(progressed);
    project->setTimingObserver(timing);
    if (changed)
        changed(*project);
}

void ProjectRegistry::remove(const QString& id)
{
    std::shared_ptr<Project> project;
    Observer removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = projects_.find(id);
        if (found == projects_.end())
            return;
        project = found->second;
        projects_.erase(found);
        removed = removed_;
    }
    project->setStatusObserver({});
    if (removed)
        removed(*project);
}

qint64 ProjectRegistry::diskBytes(const QString& owner) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    qint64 bytes = 0;
    for (const auto& entry : projects_) {
        if (entry.second->owner() == owner) {
            const auto state = entry.second->snapshot();
            // The log and the record live in the store (and the log in memory) for as long
            // as the project is kept, so many small ended projects cost as much as they hold.
            bytes += state.diskBytes + state.log.size() + recordBytes;
        }
    }
    return bytes;
}

std::vector<std::shared_ptr<Project>> ProjectRegistry::endedBefore(const QDateTime& cutoff) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Project>> ended;
    for (const auto& entry : projects_) {
        const auto when = entry.second->snapshot().ended;
        if (when.isValid() && when < cutoff)
            ended.push_back(entry.second);
    }
    return ended;
}

bool ProjectRegistry::contains(const QString& id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return projects_.count(id) > 0;
}

std::shared_ptr<Project> ProjectRegistry::find(const QString& id, const QString& owner) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = projects_.find(id);
    if (found == projects_.end() || found->second->owner() != owner)
        return nullptr;
    return found->second;
}

std::vector<std::shared_ptr<Project>> ProjectRegistry::all() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Project>> projects;
    for (const auto& entry : projects_)
        projects.push_back(entry.second);
    return projects;
}

std::vector<std::shared_ptr<Project>> ProjectRegistry::ownedBy(const QString& owner) const
{
    std::vector<std::pair<QDateTime, std::shared_ptr<Project>>> owned;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : projects_) {
            if (entry.second->owner() == owner)
                owned.emplace_back(entry.second->snapshot().created, entry.second);
        }
    }
    // A record without a time sorts as the oldest.
    std::stable_sort(
        owned.begin(), owned.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::shared_ptr<Project>> newestFirst;
    for (auto& entry : owned)
        newestFirst.push_back(std::move(entry.second));
    return newestFirst;
}

} // namespace zelbuildd
