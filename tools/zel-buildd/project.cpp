#include "project.h"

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
    }
    return "failed";
}

void BoundedLog::append(const QByteArray& text)
{
    text_.append(text);
    const int excess = text_.size() - capacity;
    if (excess <= 0)
        return;
    // Cut at a line start where one is near, so the log does not open mid-line.
    const int nextLine = text_.indexOf('\n', excess);
    // With 262,244 bytes, excess is 100: a newline at 150 makes the cut 151, so the log opens on
    // the next line. One at 5000 is too far off, and exactly 100 bytes go.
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
    return { status_, log_.text(), binaries_ };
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
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = BuildStatus::Building;
}

void Project::appendLog(const QByteArray& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_.append(text);
}

void Project::finish(const QStringList& binaries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    binaries_ = binaries;
    status_ = BuildStatus::Finished;
}

void Project::fail(const QString& reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_.append("zel-buildd: " + reason.toUtf8() + '\n');
    status_ = BuildStatus::Failed;
}

void ProjectRegistry::add(const std::shared_ptr<Project>& project)
{
    std::lock_guard<std::mutex> lock(mutex_);
    projects_[project->id()] = project;
}

std::shared_ptr<Project> ProjectRegistry::find(const QString& id, const QString& owner) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = projects_.find(id);
    // Another owner's project gives the same null as an unknown id, so the caller cannot tell them
    // apart.
    if (found == projects_.end() || found->second->owner() != owner)
        return nullptr;
    return found->second;
}

} // namespace zelbuildd
