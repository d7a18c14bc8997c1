#include "store/restore.h"

#include "build/buildqueue.h"
#include "build/buildvolume.h"
#include "build/slurmrunner.h"
#include "build/targets.h"
#include "store/project.h"

#include <QDir>

#include <memory>
#include <vector>

namespace zelbuildd {

namespace {

// Half-received uploads, left by a service that was killed, would take disk no quota
// counts.
void removeHalfUploads(const QString& workFolder)
{
    QDir incoming(workFolder + "/.incoming");
    for (const auto& name : incoming.entryList(QDir::Files | QDir::Hidden))
        incoming.remove(name);
}

// A folder without a record is a service killed between unpacking and recording, or a
// store older than the folder (put back from a backup): the second holds a user's results,
// so neither is removed here.
void setAsideUnrecorded(const QString& workFolder, const ProjectRegistry& projects)
{
    const QString orphaned = workFolder + "/.orphaned";
    QStringList moved;
    for (const auto& name : projectFolders(workFolder)) {
        if (projects.contains(name))
            continue;
        if (!QDir().mkpath(orphaned)
            || !QDir().rename(workFolder + '/' + name, orphaned + '/' + name))
            qWarning("zel-buildd: cannot move the project folder %s without a record into %s",
                qPrintable(name), qPrintable(orphaned));
        else
            moved << name;
    }
    if (!moved.isEmpty())
        qWarning("zel-buildd: the project store holds no record of %lld project folders (%s); "
                 "they were moved into %s. Remove them there once checked, or put back a store "
                 "that records them.",
            static_cast<long long>(moved.size()), qPrintable(moved.join(", ")),
            qPrintable(orphaned));
}

} // namespace

QStringList projectFolders(const QString& workFolder)
{
    return QDir(workFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

void restoreProjects(ProjectStore* store, std::vector<ProjectRecord> records,
    const TargetTable& targets, const QString& workFolder, ProjectRegistry* projects)
{
    std::vector<std::shared_ptr<Project>> cutShort;
    for (auto& record : records) {
        const Target* known = targets.find(record.os, record.toolkitVersion);
        Target target;
        target.os = record.os;
        auto project = std::make_shared<Project>(record.id, record.owner,
            workFolder + '/' + record.id, known ? *known : target, record.toolkitVersion);
        project->setDisplayName(record.displayName);
        if (record.state.status == BuildStatus::Queued
            || record.state.status == BuildStatus::Building) {
            record.state.status = BuildStatus::Failed;
            record.state.log += "zel-buildd: the service restarted\n";
            record.state.ended = QDateTime::currentDateTimeUtc();
            for (const auto& folder : project->buildFolders())
                QDir(folder).removeRecursively();
            BuildVolume::removeLeftovers(project->folder());
            SlurmRunner::removeLeftovers(project->folder());
            cutShort.push_back(project);
        }
        project->restore(record.state);
        // What is left on disk, not what was recorded: a cut build's folders are gone.
        project->setDiskBytes(diskUsage({ project->folder() }));
        projects->add(project);
    }
    projects->setObservers(
        [store](const Project& project) { store->save(ProjectStore::recordOf(project)); },
        [store](const Project& project) {
            store->remove(project.id());
            QDir(project.folder()).removeRecursively();
        });
    for (const auto& project : cutShort)
        store->save(ProjectStore::recordOf(*project));
    removeHalfUploads(workFolder);
    setAsideUnrecorded(workFolder, *projects);
}

} // namespace zelbuildd
