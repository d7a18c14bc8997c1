#ifndef ZELBUILD_H
#define ZELBUILD_H

#include "zelapi_export.h"

#include <QObject>
#include <QQueue>
#include <QStringList>

class QTimer;

namespace ZelNameSpace {
namespace Internal {

class ZelZipper;

/**
 * @class ZelBuild zelbuild.h <zelapi/zelbuild.h>
 * @brief Packs a project's files into one zip archive on a worker thread,
 * ready for ZelNetworkAccessManager::sendZipToRemoteCompiler().
 *
 * The archive is written to <tt>projectPath + "/" + projectName</tt>, with
 * ".zip" appended when missing, on the zipper's thread; then the object
 * reports, on its own thread, the archive path with the build service URL it
 * was created with, or the failure text. It uploads nothing itself, and it
 * never deletes the archive: the host removes it once uploaded.
 *
 * Every startProcess() gets exactly one of the two signals, in call order: a
 * call while a run is in progress is queued and started once the signal of
 * the run before it has been emitted. Destroying the object waits for a
 * running job; runs still queued then are dropped without a signal. To stop
 * at once, call cancel() first: the destructor then waits only for the block
 * in hand. While a run packs, progress() tells how far it is.
 *
 * Threads: create and call it on the thread that runs the host's event loop;
 * the signals are emitted there.
 */
class ZELAPI_EXPORT ZelBuild : public QObject
{
    Q_OBJECT

public:
    /**
     * Creates the object with its zipper.
     * @param bUrl the build service URL to hand back with every archive,
     *        typically the upload address with its target selection
     * @param parent the owner, or null
     */
    ZelBuild(const QString& bUrl, QObject* parent);
    /** Waits for a running job, drops the queued ones and destroys the zipper. */
    ~ZelBuild() override;

    /**
     * Packs @p fileList into an archive; returns at once. Each path becomes
     * one entry under its name exactly as listed (an absolute path stays
     * absolute), in list order; the archive's own path is left out. The
     * outcome arrives as processFinished() or processFailed().
     *
     * A symbolic link is packed as the file it leads to, and only when that
     * file, every link resolved, lies inside the project folder (@p
     * projectPath, or the folder given to setProjectFolder()); so is a path
     * in the project folder that reaches its file through a linked folder.
     * One that leads out fails the run before anything is written, with
     * "Zipping failed: PATH leads out of the project folder, to TARGET". A
     * device (such as /dev/zero, also behind a link) fails it the same way,
     * with "Zipping failed: PATH is a device, not a file"; a pipe is read to
     * its end. A file that changes while it is packed (it grows, shrinks or
     * is rewritten) fails the run with "Zipping failed: PATH changed while
     * it was being packed". A file whose name is not valid UTF-8 (Qt holds
     * it only one character per byte) is listed as
     * <tt>QString::fromLatin1(bytes)</tt>: it is read by those bytes, and
     * its entry is named with them, without the UTF-8 flag.
     * @param projectPath the folder the archive is written into; the project
     *        folder too, unless setProjectFolder() named another
     * @param projectName the archive's name, without or with ".zip"
     * @param fileList the paths of the files to pack
     */
    void startProcess(
        const QString& projectPath, const QString& projectName, const QStringList& fileList);
    /**
     * Names the project folder of the runs started from then on, for a host
     * that writes the archive elsewhere (a scratch folder): the listed links
     * must lead inside it (see startProcess()).
     * @param folder the project folder; empty (the default) for each run's
     *        projectPath
     */
    void setProjectFolder(const QString& folder);

    /**
     * Stops the run in progress at its next block or file and drops the runs
     * queued behind it; a startProcess() after cancel() is not affected. Each
     * of the cancelled runs reports processFailed() with "Zipping
     * cancelled" (translated), in call order, and leaves no archive: a partly
     * written one is removed, and so is one that was completed before the
     * cancel reached it. The signals come from the event loop, as always;
     * once cancel() has returned, destroying the object waits only for the
     * block in hand. A run that has reported its end is over: called from a
     * handler of its processFinished() or processFailed(), cancel() ends only
     * the runs queued behind it, and the archive just reported stays. Does
     * nothing when no run is in progress or queued. A source that
     * blocks (a pipe waiting for its writer) holds the run until it yields
     * its next chunk.
     */
    void cancel();

signals:
    /**
     * The archive is written.
     * @param buildUrl the URL given to the constructor, unchanged
     * @param zipFileName the archive's path, ".zip" included
     */
    void processFinished(const QString& buildUrl, const QString& zipFileName);
    /**
     * Packing failed or was cancelled. The text is "Nothing to do. The
     * filelist is empty" for an empty list, "Zipping cancelled" after
     * cancel(), otherwise "Zipping failed: " followed by the file and what
     * happened to it ("cannot read FILE: Permission denied", "cannot write
     * the archive ARCHIVE: the disk is full"), ready to show to the user (it
     * passes through the translation). A failed run may leave a partly
     * written archive on disk; a cancelled one leaves none.
     * @param eMsg the failure text
     */
    void processFailed(const QString& eMsg);
    /**
     * How far the run in progress is, at most about ten times a second, on
     * this object's thread: bytes of the listed files packed so far, of the
     * bytes to pack. The total is known once the run has looked at its
     * files; a pipe, whose size is not known, counts one byte there until
     * its end, and the total grows as the pipe yields more, so bytesDone
     * stays below bytesTotal while bytes may still arrive. bytesDone only
     * grows, and so does bytesTotal, but for the last report of a run that
     * read a pipe, where the byte kept for each pipe goes. A successful run
     * reports bytesDone equal to bytesTotal before processFinished(); after
     * cancel() no more come.
     * @param bytesDone the bytes of the sources packed so far
     * @param bytesTotal the bytes of the sources to pack, never less than
     *        bytesDone
     */
    void progress(qint64 bytesDone, qint64 bytesTotal);

private slots:
    void zippingFinished();

private:
    struct PendingRun
    {
        QString projectFolder;
        QString archivePath;
        QStringList files;
    };

    void startNextRun();
    void reportProgress();
    bool failCancelledQueuedRuns();

    ZelZipper* m_zipper;
    QString m_buildUrl;
    QString m_projectFolder;
    QQueue<PendingRun> m_pendingRuns;
    bool m_runInProgress;
    // Inside zippingFinished(): the signals of a run's end are being emitted.
    bool m_reportingEnd;
    bool m_cancelRequested;
    int m_cancelledQueuedRuns;
    QTimer* m_progressTimer;
    qint64 m_reportedDone;
    qint64 m_reportedTotal;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELBUILD_H
