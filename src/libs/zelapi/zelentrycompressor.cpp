#include "zelentrycompressor.h"

#include "zellogging_p.h"

#include <QFile>

#include <system_error>

#include <quazip/zip.h>

namespace ZelNameSpace {
namespace Internal {

namespace {

// Deflated data of the entries claimed but not yet written; with the workers'
// own buffers and zlib states this keeps a run well within its memory goal.
const qint64 BudgetInFlight = 16 * 1024 * 1024;

// What an entry costs besides its data: its result, its name and the heap's
// own bookkeeping. It also bounds the number of empty files in flight.
const qint64 ChargePerEntry = 4 * 1024;

const int ReadChunkSize = 256 * 1024;

static_assert(ZelEntryCompressor::LargestFile + ChargePerEntry <= BudgetInFlight,
    "every file the workers take must fit in the budget on its own");

// The parameters the zip writer itself deflates with: zlib's default level,
// a raw stream with the largest window, the default memory level and strategy.
// Same parameters, same input: the same bytes as the writer's own deflate.
bool initDeflate(z_stream* stream)
{
    *stream = z_stream();
    return deflateInit2(stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
               Z_DEFAULT_STRATEGY)
        == Z_OK;
}

// Feeds length bytes (none with Z_FINISH) into the stream, growing data as
// the output needs; false when zlib reports an error.
bool deflateInto(z_stream* stream, const char* input, qint64 length, int flush, QByteArray* data)
{
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
    stream->avail_in = uInt(length);
    for (;;) {
        const qint64 written = qint64(stream->total_out);
        if (written == data->size())
            data->resize(qMax<qint64>(2 * data->size(), 64 * 1024));
        stream->next_out = reinterpret_cast<Bytef*>(data->data()) + written;
        stream->avail_out = uInt(data->size() - written);
        const int result = deflate(stream, flush);
        if (result == Z_STREAM_END)
            return true;
        if (result != Z_OK && result != Z_BUF_ERROR)
            return false;
        if (stream->avail_in == 0 && stream->avail_out != 0 && flush == Z_NO_FLUSH)
            return true;
    }
}

// The file read and deflated chunk by chunk. A read that fails part-way still
// delivers what came before the failing offset (the next read reports the
// failure), so the deflated part is that of the writer's own path whatever
// the chunk sizes.
ZelEntryCompressor::Entry deflateFile(
    const ZelEntryCompressor::Source& source, z_stream* stream, QByteArray* chunk)
{
    using Entry = ZelEntryCompressor::Entry;
    Entry entry;
    QFile file(source.path);
    if (!file.open(QIODevice::ReadOnly)) {
        entry.outcome = Entry::OpenFailed;
        entry.openError = file.errorString();
        return entry;
    }
    if (deflateReset(stream) != Z_OK)
        return entry;
    entry.data.resize(qint64(deflateBound(stream, uLong(source.size))));
    entry.crc = quint32(crc32(0, nullptr, 0));
    entry.outcome = Entry::Deflated;
    for (;;) {
        const qint64 length = file.read(chunk->data(), chunk->size());
        if (length < 0) {
            entry.outcome = Entry::ReadFailed;
            break;
        }
        if (length == 0)
            break;
        entry.size += length;
        if (entry.size > ZelEntryCompressor::LargestFile)
            return Entry();
        entry.crc = quint32(
            crc32(entry.crc, reinterpret_cast<const Bytef*>(chunk->constData()), uInt(length)));
        if (!deflateInto(stream, chunk->constData(), length, Z_NO_FLUSH, &entry.data))
            return Entry();
    }
    if (!deflateInto(stream, nullptr, 0, Z_FINISH, &entry.data))
        return Entry();
    entry.data.resize(qint64(stream->total_out));
    entry.text = stream->data_type == Z_TEXT;
    return entry;
}

} // namespace

ZelEntryCompressor::ZelEntryCompressor(const QVector<Source>& sources, int workerCount)
    : m_sources(sources)
    , m_entries(size_t(sources.size()))
    , m_nextClaim(0)
    , m_nextTake(0)
    , m_chargeInFlight(0)
    , m_stopping(false)
{
    const int count = qMin(workerCount, sources.size());
    m_workers.reserve(size_t(count));
    // Fewer threads than asked for only slow the run down; with none at all,
    // every entry is declined and the writer packs it itself.
    try {
        for (int i = 0; i < count; ++i)
            m_workers.emplace_back([this] { work(); });
    } catch (const std::system_error& error) {
        qCDebug(lcZelApi).nospace().noquote()
            << "packing with " << m_workers.size() << " workers: " << error.what();
    }
}

ZelEntryCompressor::~ZelEntryCompressor()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_budgetFreed.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
}

ZelEntryCompressor::Entry ZelEntryCompressor::takeNext()
{
    if (m_workers.empty())
        return Entry();
    std::unique_lock<std::mutex> lock(m_mutex);
    const int index = m_nextTake++;
    m_entryDelivered.wait(lock, [this, index] { return m_entries[size_t(index)].has_value(); });
    Entry entry = std::move(*m_entries[size_t(index)]);
    m_entries[size_t(index)].reset();
    m_chargeInFlight -= charge(index);
    lock.unlock();
    m_budgetFreed.notify_one();
    return entry;
}

void ZelEntryCompressor::work()
{
    z_stream stream;
    const bool ready = initDeflate(&stream);
    QByteArray chunk(ReadChunkSize, Qt::Uninitialized);
    int index = 0;
    while (claimNext(&index))
        deliver(index, ready ? deflateFile(m_sources.at(index), &stream, &chunk) : Entry());
    if (ready)
        deflateEnd(&stream);
}

// Each freed budget wakes one worker, and a worker that claims wakes the next
// one only while the budget has room for another file: with thousands of
// small files, waking every worker on every entry written costs more than
// deflating them.
bool ZelEntryCompressor::claimNext(int* index)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_budgetFreed.wait(lock, [this] { return m_stopping || nextClaimFits(); });
    if (m_stopping || m_nextClaim == m_sources.size())
        return false;
    *index = m_nextClaim++;
    m_chargeInFlight += charge(*index);
    const bool another = m_nextClaim < m_sources.size() && nextClaimFits();
    lock.unlock();
    if (another)
        m_budgetFreed.notify_one();
    return true;
}

bool ZelEntryCompressor::nextClaimFits() const
{
    return m_nextClaim == m_sources.size()
        || m_chargeInFlight + charge(m_nextClaim) <= BudgetInFlight;
}

void ZelEntryCompressor::deliver(int index, Entry&& entry)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_entries[size_t(index)] = std::move(entry);
    }
    m_entryDelivered.notify_one();
}

qint64 ZelEntryCompressor::charge(int index) const
{
    return m_sources.at(index).size + ChargePerEntry;
}

} // namespace Internal
} // namespace ZelNameSpace
