#ifndef ZEL_ARCHIVECHECK_H
#define ZEL_ARCHIVECHECK_H

#include "testfiles.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <thread>

// One entry of an archive as QuaZip reads it back.
struct ArchiveEntry
{
    QString name;
    QByteArray data;
    quint16 method = 0;
    QDateTime modified;
    QByteArray extra;
};

// Every entry of the archive at path, in archive order; false when QuaZip
// cannot open the archive or read one of its entries.
bool readArchive(const QString& path, QList<ArchiveEntry>* entries);
QStringList entryNames(const QList<ArchiveEntry>& entries);
// The entry names of the central directory alone, without reading any data.
QStringList centralDirectoryNames(const QString& path);

// Info-ZIP's "unzip -t" verdict: empty when it found no error, otherwise
// its exit code and output.
QString unzipTestFailure(const QString& path);
// The verdict of four readers written apart from each other: Info-ZIP's
// "unzip -t", "7z t", Python's zipfile (reading every entry, checking its
// CRC) and libarchive's "bsdtar -tf". Empty when all of them accept the
// archive, otherwise the first complaint.
QString readersFailure(const QString& path);

// Entry times as the readers print them: "unzip -l" as "YYYY-MM-DD HH:MM",
// Python's zipfile as "YYYY-MM-DD HH:MM:SS", one per entry in archive order;
// empty when the reader fails.
QStringList unzipListedTimes(const QString& path);
// Each entry's type and mode as Info-ZIP's zipinfo ("unzip -Z") prints them,
// "-rw-r-----" for a regular file, "lrwxrwxrwx" for a link; empty when it fails.
QStringList zipinfoModes(const QString& path);
QStringList pythonEntryTimes(const QString& path);

// True when the archive carries a Zip64 end-of-central-directory record.
bool hasZip64Record(const QString& path);

// A fixed modification time on even seconds, which a zip entry keeps exactly.
QDateTime fixedModificationTime(int minute);
QByteArray pseudoRandomBytes(int size);
// Deterministic text that deflates like source code: words from a small
// vocabulary, lines of varying length; the seed picks the text.
QByteArray textLike(int size, int seed);
// Writes a file of the given number of MiB whose text deflates like source
// code, without holding it in memory; false when it cannot be written.
bool writeLargeTextFile(const QString& path, int mebibytes);

// A named pipe in place of a source file: the zipper's run blocks opening and
// reading it until the test feeds it, so a test holds a run in flight for as
// long as it needs without sleeping.
class FifoSource
{
public:
    explicit FifoSource(const QString& path);
    ~FifoSource();
    FifoSource(const FifoSource&) = delete;
    FifoSource& operator=(const FifoSource&) = delete;

    bool isValid() const { return m_valid; }
    QString path() const { return m_path; }

    // Opens the pipe for writing (which waits for the reader), writes data
    // and closes it, ending the reader's entry.
    void feed(const QByteArray& data);
    // The same on a thread of its own, for a test whose own thread blocks.
    void feedInBackground(const QByteArray& data);
    // Opens the pipe for reading without waiting, lets the background feeder
    // finish and returns what nobody else read: all it fed when no one
    // opened the pipe before, nothing when a reader took it. The data fed
    // must fit in the pipe's buffer (64 KiB).
    QByteArray takeUnread();

private:
    QString m_path;
    bool m_valid;
    std::thread m_feeder;
};

#endif // ZEL_ARCHIVECHECK_H
