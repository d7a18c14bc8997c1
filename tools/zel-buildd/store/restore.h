#pragma once

#include <QString>

namespace zelbuildd {

class ProjectRegistry;
class ProjectStore;
class TargetTable;

// Puts the recorded projects back into `projects` and has every later change of a
// project recorded. A build that was waiting or running when the service ended is
// reported failed ("the service restarted"); half-received uploads and project folders
// without a record are removed.
void restoreProjects(ProjectStore* store, const TargetTable& targets, const QString& workFolder,
    ProjectRegistry* projects);

} // namespace zelbuildd
