#ifndef ZEL_TESTFILES_H
#define ZEL_TESTFILES_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

// Writes a fixture file whole, creating its folder; with a valid time, that
// becomes the file's modification time.
bool writeFile(const QString& path, const QByteArray& bytes, const QDateTime& modified = {});

// Whether this process holds the file open (Linux: a descriptor in
// /proc/self/fd or a mapping in /proc/self/maps names it).
bool isOpenInThisProcess(const QString& path);

// The inputs a fuzz target once failed on, kept beside a test as data files
// named after the target ("fuzz_escaping-line-separator"): name and bytes.
QList<QPair<QString, QByteArray>> fuzzReproducers(const QString& dataDir, const QString& target);

// A small tmpfs mounted on a folder for the life of the object (root only).
struct SmallFileSystem
{
    SmallFileSystem(const QString& folder, const QString& size);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    const QString folder;
    bool mounted = false;
};

#endif // ZEL_TESTFILES_H
