#ifndef ZELZIPPER_H
#define ZELZIPPER_H

#include "zelapi_export.h"

#include <QStringList>
#include <QThread>

#include <atomic>
#include <mutex>

class QFile;
class QuaZip;
class QuaZipFile;
struct QuaZipNewInfo;

namespace ZelNameSpace {
namespace Internal {

class ZelChangeChecker;
class ZelEntryCompressor;
struct ZelDeflatedPiece;
struct ZelPackingPlan;

/**
 * @class ZelZipper zelzipper.h <zelapi/zelzipper.h>
 * @brief Packs a list of files into one zip archive on a thread of its own;
 * the worker behind ZelBuild.
 *
 * Only the debug library (zelapid) exports it; a host uses ZelBuild. The
 * owner configures the archive path and the list, starts the thread, and
 * reads errorMessage() (empty on success) once the thread's finished()
 * signal has arrived.
 *
 * Regular files are deflated ahead on a pool of worker threads, within a
 * fixed budget of bytes in flight, and written in list order in QuaZip's raw
 * mode: a small file whole, a large one in blocks deflated side by side.
 * Anything else but a device the zipper's thread streams into its entry
 * chunk by chunk (a pipe is read to its end); a device (a character or block
 * special file, such as /dev/zero, also through a link) fails the run before
 * anything is written. A regular file whose size or modification time after
 * it was read differs from what the run found at its start fails the run as
 * changed while it was being packed. The archive is byte for byte the same for every
 * number of threads, and a failure ends the run at the same file with the
 * same text.
 *
 * A run in flight is never disturbed: while the thread runs, the configuring
 * operations and createZip() called from another thread are refused with a
 * warning and change nothing. The destructor waits for a running job. Only
 * cancel() reaches into a run, and the progress counters may be read from
 * any thread at any time.
 */
class ZELAPI_INTERNAL_EXPORT ZelZipper : public QThread
{
    Q_OBJECT

public:
    /**
     * Creates an idle zipper whose archive path is Constants::DEFAULT_ZIPNAME.
     * @param parent the owner
     */
    explicit ZelZipper(QObject* parent);
    /** Waits for a running job, then closes and frees the archive objects. */
    ~ZelZipper() override;

    /**
     * Sets the archive path, appending ".zip" unless @p name ends with it in
     * any letter case. Refused while a run is in flight.
     * @param name the archive's path
     */
    void setFileName(const QString& name);
    /** @return the archive path, ".zip" included */
    QString fileName() const;
    /**
     * @return the outcome of the last run: empty after success, else
     * "Nothing to do. The filelist is empty", "Zipping cancelled", or
     * "Zipping failed: " followed by the file and what happened to it
     */
    QString errorMessage() const;

    /**
     * Replaces the list of files to pack; each run that reaches packing
     * empties it. Refused while a run is in flight.
     * @param list the paths, in packing order; each is also its entry's name
     */
    void setFiles(const QStringList& list);
    /**
     * Appends one path to the list. Refused while a run is in flight.
     * @param file the path
     */
    void addFile(const QString& file);
    /**
     * Appends paths to the list, in their order. Refused while a run is in flight.
     * @param list the paths
     */
    void addFiles(const QStringList& list);
    /**
     * Sets the number of threads that deflate entries ahead of the writer.
     * Refused while a run is in flight.
     * @param count 0, the default, for QThread::idealThreadCount(); 1
     *        deflates every entry, in the same blocks, on the zipper's own
     *        thread alone
     */
    void setWorkerCount(int count);
    /**
     * Sets the project folder the packed files belong to. A listed path that
     * is a symbolic link, or that lies in the folder but reaches its file
     * through a linked folder, is packed only when the file it leads to,
     * every link resolved, lies inside the folder; one that leads out fails
     * the run before anything is written, with a text that names the path
     * and where it leads. Empty (the default) checks no link. Refused while
     * a run is in flight.
     * @param path the project folder
     */
    void setProjectPath(const QString& path);

    /**
     * Performs one packing run on the calling thread (the thread's run()
     * calls it). A path equal to the archive's own is skipped; the first
     * failure ends the run, leaving the archive written so far on disk
     * (with worker threads, a file found changed may be followed there by
     * the few files packed while it was being looked at).
     * @return true on success; false on failure, described by errorMessage(),
     * or when refused because a run is in flight
     */
    bool createZip();

    /**
     * Ends the current run as cancelled: it stops at its next block or file,
     * removes its archive and fails with "Zipping cancelled" (translated)
     * instead of any other outcome. Safe from any thread. The current run is
     * the one in flight, or the one about to start; a cancel that crosses
     * the end of a run still ends that run cancelled, as long as the next
     * one has not been configured yet. The configuring operations clear a
     * cancel that no run has taken.
     *
     * A source that blocks (a pipe waiting for its writer) holds the run
     * until it yields its next chunk.
     */
    void cancel();
    /** @return the failure text of a cancelled run, "Zipping cancelled" (translated) */
    static QString cancelledMessage();

    /**
     * @return the bytes of the sources the current or last run has packed so
     * far; safe from any thread
     */
    qint64 bytesDone() const;
    /**
     * @return the bytes of the sources the current or last run has to pack,
     * as their sizes were when it began (it grows when a source yields more,
     * and equals bytesDone() after a successful run); never less than
     * bytesDone() when read after it, and more than that while a source of
     * unknown size (a pipe) is still being read; safe from any thread
     */
    qint64 bytesTotal() const;

private:
    class ArchiveSink;

    void run() override;

    bool refusedWhileRunning(const char* operation) const;
    void configuring();
    void beginRun();
    void endRun();
    void endAsCancelled();
    bool cancelRequested() const;
    void countPacked(qint64 bytes);
    bool packFiles();
    bool writeEntries(const QStringList& paths, const ZelPackingPlan& plan,
        ZelEntryCompressor* compressor, ZelChangeChecker* checker);
    void sourceEnded(bool openEnded);
    int workerCount() const;
    bool openArchive();
    bool openSource(const QString& path);
    bool writeEntry(const QString& path);
    bool writeDeflatedEntry(const QString& path, ZelEntryCompressor* compressor);
    bool writeBlocks(const QString& path, ZelEntryCompressor* compressor,
        const ZelDeflatedPiece& head, ZelDeflatedPiece block);
    bool writeDeflated(const QString& path, const ZelDeflatedPiece& piece);
    bool pieceWasRead(const QString& path, const ZelDeflatedPiece& piece);
    bool openEntry(const QuaZipNewInfo& info, quint32 crc, bool raw, const QString& path);
    bool closeEntry(const QString& path);
    bool copySourceIntoEntry(const QString& path);
    bool failWith(const QString& reason);
    bool entryFailed(const QString& path);
    QString archiveWriteFailure() const;
    QString cannotRead(const QString& path, const QString& reason) const;
    QString changedWhilePacked(const QString& path) const;
    void cleanup();

    QFile* m_realFile;
    QuaZip* m_quaZip;
    QuaZipFile* m_quaZipFile;
    ArchiveSink* m_archiveSink;
    QStringList m_files;
    QString m_projectPath;
    QString m_zipFileName;
    QString m_errorMsg;
    int m_workerCount;
    // Sources of unknown size (pipes) the run has still to read to their end:
    // each keeps a byte of the total ahead of what is done.
    int m_openEndedSources;

    // Shared with the owner's thread: the cancel request, whether the run
    // has ended (its outcome then changes only under the mutex), whether it
    // created its archive, and the progress counters.
    mutable std::mutex m_outcomeMutex;
    std::atomic<bool> m_cancelRequested;
    bool m_runEnded;
    bool m_archiveCreated;
    std::atomic<qint64> m_bytesDone;
    std::atomic<qint64> m_bytesTotal;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELZIPPER_H
