#ifndef ZEL_TESTFILES_H
#define ZEL_TESTFILES_H

#include <QByteArray>
#include <QDateTime>
#include <QString>

// Writes a fixture file whole, creating its folder; with a valid time, that
// becomes the file's modification time.
bool writeFile(const QString& path, const QByteArray& bytes, const QDateTime& modified = {});

#endif // ZEL_TESTFILES_H
