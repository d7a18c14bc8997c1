#ifndef ZEL_WORKSPACEKEY_H
#define ZEL_WORKSPACEKEY_H

#include <QString>
#include <QStringList>

// The folder below a project's root where a host keeps what it knows of the
// project's workspace at the service (zel its key, both hosts the file
// index's cache); the packing leaves it out.
extern const char kWorkspaceStateFolder[];

// A new workspace key for a project: its name (as printable ASCII) and a
// random id.
QString newWorkspaceKey(const QString& projectName);

// The upload address's parameters of a delta against `base` without the
// files `gone`; empty when they would pass what a request head may hold
// (the whole project is then sent instead).
QString deltaQuery(const QString& base, const QStringList& gone);

#endif // ZEL_WORKSPACEKEY_H
