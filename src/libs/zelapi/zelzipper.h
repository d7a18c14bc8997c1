#ifndef ZELZIPPER_H
#define ZELZIPPER_H

#include "zelapi_export.h"

#include <QStringList>
#include <QThread>

class QFile;
class QuaZip;
class QuaZipFile;
struct QuaZipNewInfo;

namespace ZelNameSpace {
namespace Internal {

class ZelEntryCompressor;

// Packs a list of files into one zip archive on a thread of its own. The
// owner configures the archive path and the list, starts the thread, and
// reads errorMessage() (empty on success) once the thread has finished.
//
// Regular files are deflated ahead on a pool of worker threads, within a
// fixed budget of bytes in flight, and written in list order in QuaZip's raw
// mode: a small file whole, a large one in blocks deflated side by side
// (ZelEntryCompressor). Anything that is not a regular file the zipper's
// thread streams into its entry chunk by chunk. The archive is byte for byte
// the same for every number of threads, and a failure ends the run at the
// same file with the same text.
//
// A run in flight is never disturbed: while the thread runs, the configuring
// operations and createZip() called from another thread are refused with a
// warning and change nothing. The destructor waits for a running job.
class ZELAPI_INTERNAL_EXPORT ZelZipper : public QThread
{
    Q_OBJECT

public:
    explicit ZelZipper(QObject* parent);
    ~ZelZipper() override;

    void setFileName(const QString& name);
    QString fileName() const;
    QString errorMessage() const;

    void setFiles(const QStringList& list);
    void addFile(const QString& file);
    void addFiles(const QStringList& list);
    // Threads that deflate entries ahead of the writer; 0, the default, is
    // QThread::idealThreadCount(), and 1 deflates every entry, in the same
    // blocks, on the zipper's own thread alone.
    void setWorkerCount(int count);

    bool createZip();

private:
    class ArchiveSink;

    void run() override;

    bool refusedWhileRunning(const char* operation) const;
    bool packFiles();
    int workerCount() const;
    bool openArchive(bool zip64);
    bool writeEntry(const QString& path);
    bool writeDeflatedEntry(const QString& path, ZelEntryCompressor* compressor);
    bool openEntry(const QuaZipNewInfo& info, quint32 crc, bool raw);
    bool closeEntry();
    bool copySourceIntoEntry();
    int archiveErrorAfter(int zipError) const;
    void cleanup();

    QFile* m_realFile;
    QuaZip* m_quaZip;
    QuaZipFile* m_quaZipFile;
    ArchiveSink* m_archiveSink;
    QStringList m_files;
    QString m_zipFileName;
    QString m_errorMsg;
    int m_workerCount;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELZIPPER_H
