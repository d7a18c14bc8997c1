#include "store/restore.h"

#include "build/buildqueue.h"
#include "store/project.h"
#include "store/store.h"
#include "build/targets.h"

#include <QDir>

#include <memory>
#include <vector>

namespace zelbuildd {

namespace {

// Folders of projects without a record and half-received uploads, left by a service that
// was killed, would take disk no quota counts.
void removeLeftovers(const QString& workFolder, const ProjectRegistry& projects)
{
    QDir incoming(workFolder + "/.incoming");
    for (const auto& name : incoming.entryList(QDir::Files | QDir::Hidden))
        incoming.remove(name);
    QDir work(workFolder);
    for (const auto& name : work.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!projects.contains(name))
            QDir(work.filePath(name)).removeRecursively();
    }
}

} // namespace

void restoreProjects(ProjectStore* store, const TargetTable& targets, const QString& workFolder,
    ProjectRegistry* projects)
{
    std::vector<std::shared_ptr<Project>> cutShort;
    for (auto& record : store->load()) {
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
    removeLeftovers(workFolder, *projects);
}

} // namespace zelbuildd
