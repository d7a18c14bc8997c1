#ifndef ZEL_DOWNLOADEDFILE_H
#define ZEL_DOWNLOADEDFILE_H

#include <QString>

class QDir;

// Where a downloaded file lands, and how it gets there.

// Where a name's number goes when the name is taken: before the last dot
// ("app.tar (2).gz") or before the first ("app (2).tar.gz"). A leading dot
// starts no extension.
enum class NumberBefore
{
    LastDot,
    FirstDot
};

// The path of `name` in `dir` when that is free, else of "name (2).ext",
// "name (3).ext", … the first that is.
QString freePath(const QDir& dir, const QString& name, NumberBefore numberBefore);

// Renames `from` to `to` (the same file system: no copy, no half file);
// false with the system's reason.
bool moveIntoPlace(const QString& from, const QString& to, QString& reason);

#endif // ZEL_DOWNLOADEDFILE_H
