#pragma once

#include "store/store.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace zelbuildd {

class ProjectRegistry;
class TargetTable;

// The folders of the work folder that belong to projects (every one not starting with a
// dot).
QStringList projectFolders(const QString& workFolder);

// Puts the recorded projects back into `projects` and has every later change of a
// project recorded. A build that was waiting or running when the service ended is
// reported failed ("the service restarted"); half-received uploads are removed. Project
// folders without a record are never removed: they are moved into `.orphaned` of the work
// folder, with a warning that says so.
void restoreProjects(ProjectStore* store, std::vector<ProjectRecord> records,
    const TargetTable& targets, const QString& workFolder, ProjectRegistry* projects);

} // namespace zelbuildd
