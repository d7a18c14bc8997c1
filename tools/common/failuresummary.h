#ifndef ZEL_FAILURESUMMARY_H
#define ZEL_FAILURESUMMARY_H

#include <QString>

// What a failed build's log says went wrong: the service's own reason (its
// "zel-buildd: " line), then the first compiler, linker, CMake or make
// error lines; the last lines of the log when it names no error.
QString failureSummary(const QString& log);

#endif // ZEL_FAILURESUMMARY_H
