#ifndef ZEL_ZIPFIXTURE_H
#define ZEL_ZIPFIXTURE_H

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMap>
#include <QString>

// One entry of a fixture archive; the mode goes into the unix external attributes.
struct ZipEntry
{
    QString name;
    QByteArray data;
    quint32 unixMode = 0100644;
    // Encrypts the entry with this password when set.
    const char* password = nullptr;
};

// A deflated zip of the entries in order, made with QuaZip as a client would; empty on error.
QByteArray zipBytes(const QList<ZipEntry>& entries);
bool writeZip(const QString& path, const QList<ZipEntry>& entries);

struct UnzippedFile
{
    QByteArray data;
    QFile::Permissions permissions;
};

// An archive of `entry` whose central directory also lists `copies` more entries (named
// after it with a number) that all point at its one stored copy: a zip bomb that inflates
// the same bytes again and again.
QByteArray overlappingZip(const ZipEntry& entry, int copies);

// Every file of an archive by entry name; empty when it cannot be read.
QMap<QString, UnzippedFile> unzipBytes(const QByteArray& bytes);

// Every entry of an archive in its order: name, data and the unix mode of its external
// attributes (type bits included); empty when it cannot be read.
QList<ZipEntry> zipEntries(const QByteArray& bytes);

// A CMakeLists.txt that needs no compiler, with `body` after its project() line.
QByteArray cmakeProject(const QByteArray& body);

// The archive of a project at /home/dev/hello that installs data/hello.txt, which holds
// `greeting`, into share/hello and, by a rule naming a folder computed from the prefix at
// configure time, into share/absolute, and its executable run.sh into bin.
QByteArray helloProject(const QByteArray& greeting);

#endif // ZEL_ZIPFIXTURE_H
