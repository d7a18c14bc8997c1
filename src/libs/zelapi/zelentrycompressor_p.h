#ifndef ZELENTRYCOMPRESSOR_P_H
#define ZELENTRYCOMPRESSOR_P_H

#include <QByteArray>
#include <QString>
#include <QVector>

#include "zelblockdeflater_p.h"

#include <quazip/quazipnewinfo.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ZelNameSpace {
namespace Internal {

// The entry of path: named exactly as listed, stamped with the file's
// modification time, clamped to the range a zip entry's DOS time holds.
QuaZipNewInfo entryDescription(const QString& path);

// What the writer takes from the compressor, in list order: one piece for a
// file up to the limit of a whole file; for a larger one a head (CRC, size and
// description of the whole file, blocks > 0) followed by its blocks pieces.
struct ZelDeflatedPiece
{
    enum Outcome
    {
        // data holds the deflated file or block.
        Ready,
        // The file could not be opened; error says why.
        OpenFailed,
        // A read failed (error says why): a small file's data holds the
        // part read before it; or, with no error, a block came short (the
        // file shrank).
        ReadFailed,
        // Not deflated here (zlib refused its state, or a small file grew
        // past the limit of a whole file): the writer packs the file itself.
        Declined
    };

    Outcome outcome = Declined;
    QString error;
    std::optional<QuaZipNewInfo> info;
    // The deflated bytes: data whole, or, when the piece shares data with
    // the other pieces of its run, the part of it that sharedOffset and
    // sharedLength give.
    QByteArray data;
    int sharedOffset = 0;
    int sharedLength = -1;
    quint32 crc = 0;
    qint64 size = 0;
    int blocks = 0;
    // deflate's verdict on the data (a large file's first block decides);
    // the zip writer marks such entries as text in the central directory.
    bool text = false;

    const char* bytes() const { return data.constData() + sharedOffset; }
    qint64 byteCount() const { return sharedLength < 0 ? data.size() : sharedLength; }
};

// Deflates the regular files of a packing run ahead of the thread that writes
// the archive, on a pool of worker threads; with one thread, on the writer's
// own thread as it asks for each piece.
//
// A file up to WholeFileLimit is deflated whole, in one shot, by zlib: the
// bytes of the zip writer's own deflate. A larger file is cut into blocks of
// BlockSize, each deflated by libdeflate and ended on a byte boundary, the
// last one with the end of the stream; in order they form one deflate stream
// (ZelBlockDeflater). The first block task of a file to run chooses the
// file's method from a sample of its start, while the file's other block
// tasks wait for it. Where the sample shows libdeflate falling behind, or
// should libdeflate fail on a block, zlib deflates it, with the 32 KiB before
// it as its dictionary. The block size alone decides the bytes, never the
// number of threads. Since the entry's header needs the file's CRC, the blocks of a
// large file are preceded by checksum tasks over the file; the deflate tasks
// take the CRC again, and the writer compares both.
//
// Work is claimed in list order, in runs of tasks (many small files, or one
// block), within a budget of bytes in flight; the writer takes the pieces in
// list order, so the archive's layout does not depend on which thread
// finished first. It waits, and wakes the workers, once per run of pieces
// rather than once per entry. The destructor stops the workers (each
// finishes the run it holds) and waits for them; pieces nobody took are
// dropped. Once the run is cancelled, a large file's head comes back as a
// failed read at the next checksum piece, so the writer need not wait for
// the rest of the file to be read.
class ZelEntryCompressor
{
public:
    static constexpr qint64 WholeFileLimit = 512 * 1024;
    static constexpr qint64 BlockSize = 1024 * 1024;

    struct Source
    {
        QString path;
        qint64 size;
    };

    using Piece = ZelDeflatedPiece;

    // cancelled, when given, is the run's cancel request; it must outlive
    // the compressor.
    ZelEntryCompressor(const QVector<Source>& sources, int workerCount,
        const std::atomic<bool>* cancelled = nullptr);
    ~ZelEntryCompressor();
    ZelEntryCompressor(const ZelEntryCompressor&) = delete;
    ZelEntryCompressor& operator=(const ZelEntryCompressor&) = delete;

    // The next piece in list order; waits until it is ready.
    Piece takeNext();

private:
    struct Task
    {
        enum Kind
        {
            Whole,
            Checksum,
            Block
        };
        Kind kind;
        int source;
        qint64 offset;
        qint64 length;
    };

    // How the blocks of a large file are deflated, chosen once.
    struct BlockMethod
    {
        std::once_flag chosen;
        ZelBlockDeflater::Method method = ZelBlockDeflater::Zlib;
    };

    struct Slot
    {
        std::optional<Piece> piece;
        qint64 charge = 0;
        int doneIndex = -1;
    };

    class Context;

    void planTasks();
    void startWorkers(int count);
    void work();
    Piece takeTask();
    Piece runTask(const Task& task, Context* context);
    bool claimRun(int* first, int* last);
    bool nextClaimFits() const;
    void shareOneBuffer(int first, int last);
    void deliverRun(int first, int last);
    void waitFor(int index);
    void releaseTakenLocked();
    Slot& slot(int index) { return m_slots[size_t(index) % m_slots.size()]; }

    bool cancelled() const { return m_cancelled && m_cancelled->load(std::memory_order_relaxed); }

    const QVector<Source> m_sources;
    const std::atomic<bool>* const m_cancelled;
    QVector<Task> m_tasks;
    std::vector<Slot> m_slots;
    // One per source; only those of large files are used.
    std::unique_ptr<BlockMethod[]> m_blockMethods;
    std::vector<std::thread> m_workers;
    std::unique_ptr<Context> m_ownContext;

    std::mutex m_mutex;
    std::condition_variable m_budgetFreed;
    std::condition_variable m_pieceDelivered;
    int m_nextClaim = 0;
    int m_contiguousDone = 0;
    qint64 m_chargeInFlight = 0;
    int m_workersWaiting = 0;
    int m_writerWaitsFor = -1;
    bool m_stopping = false;

    // The writer's own: its next task, the pieces it knows are delivered,
    // and the charge of pieces taken but not yet given back to the budget.
    int m_nextTake = 0;
    int m_knownDone = 0;
    qint64 m_takenCharge = 0;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELENTRYCOMPRESSOR_P_H
