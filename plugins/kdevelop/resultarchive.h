#ifndef ZELBUILD_RESULTARCHIVE_H
#define ZELBUILD_RESULTARCHIVE_H

#include <QString>

// The archive a remote build returns: the installed files, programs
// executable. Both functions read and write files: call them on a worker
// thread, never on the GUI thread.

// The path inside the archive of the program it holds (the first
// executable file below bin/), or empty.
QString programInArchive(const QString& archive);

// Unpacks the archive into `folder` (made when missing), execute bits kept
// and symbolic links recreated as links; an entry whose name would leave the
// folder, or a link whose target does (followed through the other links, the
// archive's and the folder's), refuses the whole archive before anything is
// written. Empty, or what went wrong.
QString unpackArchive(const QString& archive, const QString& folder);

#endif // ZELBUILD_RESULTARCHIVE_H
