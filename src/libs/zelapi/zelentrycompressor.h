#ifndef ZELENTRYCOMPRESSOR_H
#define ZELENTRYCOMPRESSOR_H

#include <QByteArray>
#include <QString>
#include <QVector>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ZelNameSpace {
namespace Internal {

// Deflates the small files of a packing run on a pool of worker threads, ahead
// of the thread that writes the archive. That thread takes the results one by
// one in list order, so the archive's layout does not depend on which worker
// finished first.
//
// Memory is bounded by a budget: a worker claims the next file only while the
// sizes of the files claimed but not yet taken, plus a fixed charge per entry,
// stay within it. Workers claim strictly in list order, so the entry the
// writer waits for is always claimed or next to be claimed: the window cannot
// stall. The destructor stops the workers (each finishes the file it holds)
// and waits for them; results nobody took are dropped.
class ZelEntryCompressor
{
public:
    // A file no larger than this is deflated whole by one worker; larger ones
    // are streamed into their entries by the writer.
    static const qint64 LargestFile = 4 * 1024 * 1024;

    struct Source
    {
        QString path;
        qint64 size;
    };

    struct Entry
    {
        enum Outcome
        {
            // data holds the whole file as a raw deflate stream.
            Deflated,
            // The file could not be opened; openError says why.
            OpenFailed,
            // A read failed: data holds the deflated part read before it.
            ReadFailed,
            // Not deflated here (zlib refused its state, or the file grew past
            // LargestFile): the writer packs the file itself.
            Declined
        };

        Outcome outcome = Declined;
        QString openError;
        QByteArray data;
        quint32 crc = 0;
        qint64 size = 0;
        // deflate's verdict on the data; the zip writer marks such entries
        // as text in the central directory.
        bool text = false;
    };

    ZelEntryCompressor(const QVector<Source>& sources, int workerCount);
    ~ZelEntryCompressor();
    ZelEntryCompressor(const ZelEntryCompressor&) = delete;
    ZelEntryCompressor& operator=(const ZelEntryCompressor&) = delete;

    // The entry of the next source in list order; waits until it is deflated.
    Entry takeNext();

private:
    void work();
    bool claimNext(int* index);
    bool nextClaimFits() const;
    void deliver(int index, Entry&& entry);
    qint64 charge(int index) const;

    const QVector<Source> m_sources;
    std::vector<std::optional<Entry>> m_entries;
    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_budgetFreed;
    std::condition_variable m_entryDelivered;
    int m_nextClaim;
    int m_nextTake;
    qint64 m_chargeInFlight;
    bool m_stopping;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELENTRYCOMPRESSOR_H
