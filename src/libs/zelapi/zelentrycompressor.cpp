#include "zelentrycompressor_p.h"

#include "zelblockdeflater_p.h"
#include "zelfilename_p.h"
#include "zellogging_p.h"

#include <QDateTime>
#include <QFile>

#include <system_error>

#include <quazip/quazipfileinfo.h>
#include <quazip/zip.h>

#ifdef Q_OS_UNIX
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace ZelNameSpace {
namespace Internal {

namespace {

// Data of the tasks claimed but not yet written: the input of those being
// deflated, the output of those done. It holds a block for every core and
// the output of as many again; with the workers' own buffers and deflate
// states this keeps a run well within its memory goal.
const qint64 BudgetInFlight = 32 * 1024 * 1024;

// What a piece costs besides its data: its result, its name and the heap's
// own bookkeeping. It also bounds the number of pieces in flight.
const qint64 ChargePerPiece = 4 * 1024;

// A worker claims consecutive small files up to these limits at once, so
// that a few thousand tiny files cost a few hand-overs, not one each.
const int RunCount = 64;
const qint64 RunBytes = 256 * 1024;

// The writer gives the charge of the pieces it took back in steps of this
// size (and whenever it has to wait), waking the workers once per step.
const qint64 ReleaseStep = BudgetInFlight / 8;

// deflate's window: a block's dictionary is the end of the block before it.
const qint64 Window = 32 * 1024;

// A small file that turns out longer than its size is read on in steps of
// at least this.
const qint64 ReadGrowth = 64 * 1024;

// A large file's CRC is taken in pieces of this size before its blocks.
const qint64 ChecksumSpan = 8 * ZelEntryCompressor::BlockSize;

static_assert(ZelEntryCompressor::WholeFileLimit <= ZelEntryCompressor::BlockSize,
    "a file is either deflated whole or in blocks");
static_assert(ZelEntryCompressor::BlockSize + Window + ChargePerPiece <= BudgetInFlight,
    "every task must fit in the budget on its own");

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

// Deflates length bytes with the given flush (Z_SYNC_FLUSH or Z_FINISH) into
// data, growing it as the output needs; false when zlib reports an error.
bool deflateInto(z_stream* stream, const char* input, qint64 length, int flush, QByteArray* data)
{
    data->resize(qint64(deflateBound(stream, uLong(length))) + 16);
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
    stream->avail_in = uInt(length);
    for (;;) {
        const qint64 written = qint64(stream->total_out);
        if (written == data->size())
            data->resize(2 * data->size());
        stream->next_out = reinterpret_cast<Bytef*>(data->data()) + written;
        stream->avail_out = uInt(data->size() - written);
        const int result = deflate(stream, flush);
        if (result == Z_STREAM_END)
            break;
        if (result != Z_OK && result != Z_BUF_ERROR)
            return false;
        if (flush != Z_FINISH && stream->avail_in == 0 && stream->avail_out != 0)
            break;
    }
    data->resize(qint64(stream->total_out));
    data->squeeze();
    return true;
}

quint32 crcOf(const char* data, qint64 length)
{
    return quint32(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data), uInt(length)));
}

int blockCount(qint64 size)
{
    return int((size + ZelEntryCompressor::BlockSize - 1) / ZelEntryCompressor::BlockSize);
}

// QuaZip turns a time outside 1980-01-01 00:00:00 to 2107-12-31 23:59:58 into
// an impossible date; such times are clamped to the range's ends, as Info-ZIP
// and Python's zipfile do.
void clampToDosRange(QuaZipNewInfo* info)
{
    const int year = info->dateTime.date().year();
    if (year < 1980)
        info->dateTime = QDateTime(QDate(1980, 1, 1), QTime(0, 0));
    else if (year > 2107)
        info->dateTime = QDateTime(QDate(2107, 12, 31), QTime(23, 59, 58));
}

// QuaZip marks a symbolic link as one while the zipper stores the content of
// the file it points to; unzip would make a link whose target is that
// content. The entry is the regular file the link stands for.
const quint32 FileTypeMask = 0170000;
const quint32 SymbolicLinkType = 0120000;
const quint32 RegularFileType = 0100000;
const quint32 DirectoryType = 0040000;

QuaZipNewInfo quaZipsDescription(const QString& path)
{
    QuaZipNewInfo info(path, path);
    clampToDosRange(&info);
    const quint32 type = (info.externalAttr >> 16) & FileTypeMask;
    if (type == SymbolicLinkType)
        info.externalAttr = (info.externalAttr & ~(FileTypeMask << 16)) | (RegularFileType << 16);
    return info;
}

} // namespace

#ifdef Q_OS_UNIX
// What QuaZipNewInfo(path, path) describes, from one stat: its time reading
// through QDateTime's local time takes a process-wide lock, and a look at
// the time zone file, twice per file, and the workers would queue for it.
// QuaZip reads only the date and time fields of dateTime, so they are given
// as the local time's fields, in UTC, which needs no conversion.
// The external attributes are QuaZip's layout: the file type and the owner,
// group and other permission bits, in the high half. A symbolic link is
// followed: time, type and mode are those of the file it points to, whose
// content the entry holds.
QuaZipNewInfo entryDescription(const QString& path)
{
    const QByteArray name = localFileName(path);
    struct stat status;
    struct tm local;
    if (::stat(name.constData(), &status) != 0 || !localtime_r(&status.st_mtime, &local))
        return quaZipsDescription(path);
    QuaZipFileInfo64 facts = QuaZipFileInfo64();
    facts.name = path;
    facts.dateTime = QDateTime(QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
        QTime(local.tm_hour, local.tm_min, local.tm_sec), Qt::UTC);
    const quint32 type = S_ISDIR(status.st_mode) ? DirectoryType : RegularFileType;
    facts.externalAttr = (type | (quint32(status.st_mode) & 0777)) << 16;
    QuaZipNewInfo info(facts);
    clampToDosRange(&info);
    return info;
}
#else
QuaZipNewInfo entryDescription(const QString& path)
{
    return quaZipsDescription(path);
}
#endif

namespace {

#ifdef Q_OS_UNIX
// A source a worker reads, straight through the system calls: per file QFile
// adds two status looks, two seeks and a read that only finds the end, which
// on tiny files is as much kernel time as the open, read and close
// themselves. Reads are positioned, so no seek is needed between blocks.
class SourceFile
{
public:
    SourceFile() = default;
    ~SourceFile() { close(); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    bool isOpenOn(const QString& path) const { return m_descriptor >= 0 && m_path == path; }

    bool open(const QString& path)
    {
        close();
        m_path = path;
        do
            m_descriptor = ::open(localFileName(path).constData(), O_RDONLY | O_CLOEXEC);
        while (m_descriptor < 0 && errno == EINTR);
        if (m_descriptor < 0)
            m_error = qt_error_string(errno);
        return m_descriptor >= 0;
    }

    // Up to length bytes from offset on, fewer only at the end of the file;
    // -1 after a failed read, errorString() saying why.
    qint64 readAt(char* data, qint64 length, qint64 offset)
    {
        qint64 done = 0;
        while (done < length) {
            const ssize_t read = ::pread(m_descriptor, data + done, size_t(length - done),
                off_t(offset + done));
            if (read < 0 && errno == EINTR)
                continue;
            if (read < 0) {
                m_error = qt_error_string(errno);
                return -1;
            }
            if (read == 0)
                break;
            done += read;
        }
        return done;
    }

    void close()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
        m_descriptor = -1;
    }

    QString errorString() const { return m_error; }

private:
    int m_descriptor = -1;
    QString m_path;
    QString m_error;
};
#else
class SourceFile
{
public:
    bool isOpenOn(const QString& path) const { return m_file.isOpen() && m_file.fileName() == path; }
    bool open(const QString& path)
    {
        m_file.close();
        m_file.setFileName(path);
        return m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    qint64 readAt(char* data, qint64 length, qint64 offset)
    {
        return m_file.seek(offset) ? m_file.read(data, length) : -1;
    }
    void close() { m_file.close(); }
    QString errorString() const { return m_file.errorString(); }

private:
    QFile m_file;
};
#endif

} // namespace

// What one thread deflates with: its zlib state, reset for every piece; one
// buffer the sources are read into; the source file it read last, kept open
// for the next block of the same file.
class ZelEntryCompressor::Context
{
public:
    Context()
        : m_ready(initDeflate(&m_stream))
    {
    }
    ~Context()
    {
        if (m_ready)
            deflateEnd(&m_stream);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Piece deflateWhole(const Source& source);
    Piece checksum(const Source& source, qint64 offset, qint64 length);
    Piece deflateBlock(
        const Source& source, qint64 offset, qint64 length, BlockMethod* method);

private:
    bool openSource(const QString& path, Piece* piece);
    char* buffer(qint64 size);
    ZelBlockDeflater* blockDeflater();
    ZelBlockDeflater::Method sampledMethod(const Source& source);

    z_stream m_stream;
    const bool m_ready;
    QByteArray m_buffer;
    SourceFile m_file;
    // Made for the first block: most runs have none.
    std::unique_ptr<ZelBlockDeflater> m_blockDeflater;
};

bool ZelEntryCompressor::Context::openSource(const QString& path, Piece* piece)
{
    if (m_file.isOpenOn(path) || m_file.open(path))
        return true;
    piece->outcome = Piece::OpenFailed;
    piece->error = m_file.errorString();
    return false;
}

ZelBlockDeflater* ZelEntryCompressor::Context::blockDeflater()
{
    if (!m_blockDeflater)
        m_blockDeflater = std::make_unique<ZelBlockDeflater>();
    return m_blockDeflater.get();
}

char* ZelEntryCompressor::Context::buffer(qint64 size)
{
    if (m_buffer.size() < size)
        m_buffer.resize(size);
    return m_buffer.data();
}

// The file read to its end (one byte is asked beyond its size, so that a file
// that grew, or a file of the kernel's that reports no size, is read whole)
// and deflated in one call. After a failed read, the part read before it is
// deflated all the same, as the writer's own path leaves it in the entry.
ZelEntryCompressor::Piece ZelEntryCompressor::Context::deflateWhole(const Source& source)
{
    Piece piece;
    piece.info = entryDescription(source.path);
    if (!openSource(source.path, &piece))
        return piece;
    qint64 length = 0;
    qint64 wanted = source.size + 1;
    bool readFailed = false;
    for (;;) {
        const qint64 read = m_file.readAt(buffer(wanted) + length, wanted - length, length);
        readFailed = read < 0;
        if (readFailed) {
            piece.error = m_file.errorString();
            break;
        }
        length += read;
        if (length < wanted || length > WholeFileLimit)
            break;
        wanted = qMin(qMax(2 * wanted, ReadGrowth), WholeFileLimit + 1);
    }
    m_file.close();
    if (length > WholeFileLimit || !m_ready || deflateReset(&m_stream) != Z_OK)
        return piece;
    piece.size = length;
    piece.crc = crcOf(m_buffer.constData(), length);
    if (!deflateInto(&m_stream, m_buffer.constData(), length, Z_FINISH, &piece.data))
        return piece;
    piece.text = m_stream.data_type == Z_TEXT;
    piece.outcome = readFailed ? Piece::ReadFailed : Piece::Ready;
    return piece;
}

ZelEntryCompressor::Piece ZelEntryCompressor::Context::checksum(
    const Source& source, qint64 offset, qint64 length)
{
    Piece piece;
    if (offset == 0)
        piece.info = entryDescription(source.path);
    if (!openSource(source.path, &piece))
        return piece;
    piece.outcome = Piece::ReadFailed;
    piece.crc = quint32(crc32(0, nullptr, 0));
    char* const data = buffer(BlockSize);
    while (piece.size < length) {
        const qint64 read
            = m_file.readAt(data, qMin(BlockSize, length - piece.size), offset + piece.size);
        if (read < 0)
            piece.error = m_file.errorString();
        if (read <= 0)
            return piece;
        piece.crc = quint32(crc32(piece.crc, reinterpret_cast<const Bytef*>(data), uInt(read)));
        piece.size += read;
    }
    piece.outcome = Piece::Ready;
    return piece;
}

// A file that cannot be sampled (it shrank, or a read failed) is deflated
// by zlib; its block tasks report what went wrong.
ZelBlockDeflater::Method ZelEntryCompressor::Context::sampledMethod(const Source& source)
{
    const qint64 length = qMin(ZelBlockDeflater::SampleSize, source.size);
    char* const sample = buffer(length);
    if (m_file.readAt(sample, length, 0) != length)
        return ZelBlockDeflater::Zlib;
    return blockDeflater()->methodFor(sample, length);
}

// One block with the window before it read in the same call; a block that
// comes short (the file shrank) counts as a failed read without an error.
ZelEntryCompressor::Piece ZelEntryCompressor::Context::deflateBlock(
    const Source& source, qint64 offset, qint64 length, BlockMethod* method)
{
    Piece piece;
    if (!openSource(source.path, &piece))
        return piece;
    std::call_once(method->chosen, [&] { method->method = sampledMethod(source); });
    piece.outcome = Piece::ReadFailed;
    const qint64 dictionary = qMin(offset, Window);
    const qint64 wanted = dictionary + length;
    char* const data = buffer(wanted);
    const qint64 read = m_file.readAt(data, wanted, offset - dictionary);
    if (read < 0)
        piece.error = m_file.errorString();
    if (read != wanted)
        return piece;
    piece.size = length;
    piece.crc = crcOf(data + dictionary, length);
    const bool last = offset + length == source.size;
    if (method->method != ZelBlockDeflater::Zlib
        && blockDeflater()->deflate(data + dictionary, length, last, method->method, &piece.data)) {
        piece.text = offset == 0 && ZelBlockDeflater::looksLikeText(data, length);
        piece.outcome = Piece::Ready;
        return piece;
    }
    piece.outcome = Piece::Declined;
    if (!m_ready || deflateReset(&m_stream) != Z_OK)
        return piece;
    if (dictionary > 0
        && deflateSetDictionary(&m_stream, reinterpret_cast<const Bytef*>(data), uInt(dictionary))
            != Z_OK)
        return piece;
    if (!deflateInto(&m_stream, data + dictionary, length, last ? Z_FINISH : Z_SYNC_FLUSH, &piece.data))
        return piece;
    piece.text = m_stream.data_type == Z_TEXT;
    piece.outcome = Piece::Ready;
    return piece;
}

ZelEntryCompressor::ZelEntryCompressor(
    const QVector<Source>& sources, int workerCount, const std::atomic<bool>* cancelled)
    : m_sources(sources)
    , m_cancelled(cancelled)
    , m_slots(size_t(BudgetInFlight / ChargePerPiece + 1))
    , m_blockMethods(std::make_unique<BlockMethod[]>(size_t(sources.size())))
{
    planTasks();
    if (workerCount > 1)
        startWorkers(qMin(workerCount, m_tasks.size()));
    if (m_workers.empty())
        m_ownContext = std::make_unique<Context>();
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

void ZelEntryCompressor::planTasks()
{
    for (int i = 0; i < m_sources.size(); ++i) {
        const qint64 size = m_sources.at(i).size;
        if (size <= WholeFileLimit) {
            m_tasks.append({ Task::Whole, i, 0, size });
            continue;
        }
        for (qint64 offset = 0; offset < size; offset += ChecksumSpan)
            m_tasks.append({ Task::Checksum, i, offset, qMin(ChecksumSpan, size - offset) });
        for (qint64 offset = 0; offset < size; offset += BlockSize)
            m_tasks.append({ Task::Block, i, offset, qMin(BlockSize, size - offset) });
    }
}

// Fewer threads than asked for only slow the run down; with none at all,
// the writer deflates every piece itself.
void ZelEntryCompressor::startWorkers(int count)
{
    m_workers.reserve(size_t(count));
    try {
        for (int i = 0; i < count; ++i)
            m_workers.emplace_back([this] { work(); });
    } catch (const std::system_error& error) {
        qCDebug(lcZelApi).nospace().noquote()
            << "packing with " << m_workers.size() << " workers: " << error.what();
    }
}

ZelEntryCompressor::Piece ZelEntryCompressor::takeNext()
{
    const Task& task = m_tasks.at(m_nextTake);
    if (task.kind != Task::Checksum)
        return takeTask();
    // A large file's head: its checksum pieces folded into one. A failure
    // in any of them fails the head.
    Piece head = takeTask();
    head.blocks = blockCount(m_sources.at(task.source).size);
    while (m_nextTake < m_tasks.size() && m_tasks.at(m_nextTake).kind == Task::Checksum
        && m_tasks.at(m_nextTake).source == task.source) {
        if (cancelled()) {
            head.outcome = Piece::ReadFailed;
            break;
        }
        const Piece part = takeTask();
        if (head.outcome == Piece::Ready && part.outcome != Piece::Ready) {
            head.outcome = Piece::ReadFailed;
            head.error = part.error;
        }
        head.crc = quint32(crc32_combine(head.crc, part.crc, z_off_t(part.size)));
        head.size += part.size;
    }
    return head;
}

ZelEntryCompressor::Piece ZelEntryCompressor::takeTask()
{
    const int index = m_nextTake++;
    if (m_ownContext)
        return runTask(m_tasks.at(index), m_ownContext.get());
    if (index >= m_knownDone)
        waitFor(index);
    Slot& taken = slot(index);
    Piece piece = std::move(*taken.piece);
    taken.piece.reset();
    m_takenCharge += taken.charge;
    if (m_takenCharge >= ReleaseStep) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        releaseTakenLocked();
    }
    return piece;
}

// Before it waits, the writer gives back all it took: the piece it waits for
// is then always claimed or next to be claimed, and fits.
void ZelEntryCompressor::waitFor(int index)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    releaseTakenLocked();
    m_writerWaitsFor = index;
    m_pieceDelivered.wait(lock, [this, index] { return m_contiguousDone > index; });
    m_writerWaitsFor = -1;
    m_knownDone = m_contiguousDone;
}

void ZelEntryCompressor::releaseTakenLocked()
{
    m_chargeInFlight -= m_takenCharge;
    m_takenCharge = 0;
    if (m_workersWaiting > 0)
        m_budgetFreed.notify_all();
}

ZelEntryCompressor::Piece ZelEntryCompressor::runTask(const Task& task, Context* context)
{
    const Source& source = m_sources.at(task.source);
    switch (task.kind) {
    case Task::Whole:
        return context->deflateWhole(source);
    case Task::Checksum:
        return context->checksum(source, task.offset, task.length);
    case Task::Block:
        break;
    }
    return context->deflateBlock(source, task.offset, task.length, &m_blockMethods[size_t(task.source)]);
}

void ZelEntryCompressor::work()
{
    Context context;
    int first = 0;
    int last = 0;
    while (claimRun(&first, &last)) {
        for (int index = first; index < last; ++index)
            slot(index).piece = runTask(m_tasks.at(index), &context);
        shareOneBuffer(first, last);
        deliverRun(first, last);
    }
}

// The data of a run's pieces, copied into one buffer they share. The writer
// frees what it has written, and memory another thread allocated is slow to
// free: once per run, not once per tiny entry.
void ZelEntryCompressor::shareOneBuffer(int first, int last)
{
    if (last - first < 2)
        return;
    qint64 total = 0;
    for (int index = first; index < last; ++index)
        total += slot(index).piece->data.size();
    QByteArray shared(total, Qt::Uninitialized);
    // Taken before the buffer is shared: a write through it then would copy it.
    char* const bytes = shared.data();
    int offset = 0;
    for (int index = first; index < last; ++index) {
        Piece& piece = *slot(index).piece;
        const int length = piece.data.size();
        memcpy(bytes + offset, piece.data.constData(), size_t(length));
        piece.data = shared;
        piece.sharedOffset = offset;
        piece.sharedLength = length;
        offset += length;
    }
}

bool ZelEntryCompressor::claimRun(int* first, int* last)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_workersWaiting;
    m_budgetFreed.wait(lock, [this] { return m_stopping || nextClaimFits(); });
    --m_workersWaiting;
    if (m_stopping || m_nextClaim == m_tasks.size())
        return false;
    *first = m_nextClaim;
    qint64 bytes = 0;
    do {
        const Task& task = m_tasks.at(m_nextClaim);
        const qint64 charge = (task.kind == Task::Checksum ? 0 : task.length + Window) + ChargePerPiece;
        slot(m_nextClaim).charge = charge;
        m_chargeInFlight += charge;
        bytes += task.length;
        ++m_nextClaim;
    } while (m_nextClaim < m_tasks.size() && m_nextClaim - *first < RunCount && bytes < RunBytes
        && nextClaimFits());
    *last = m_nextClaim;
    return true;
}

bool ZelEntryCompressor::nextClaimFits() const
{
    if (m_nextClaim == m_tasks.size())
        return true;
    const Task& task = m_tasks.at(m_nextClaim);
    const qint64 charge = (task.kind == Task::Checksum ? 0 : task.length + Window) + ChargePerPiece;
    return m_chargeInFlight + charge <= BudgetInFlight;
}

// A delivered piece is charged what it keeps, its output, no longer its input.
void ZelEntryCompressor::deliverRun(int first, int last)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (int index = first; index < last; ++index) {
        Slot& delivered = slot(index);
        const qint64 charge = delivered.piece->byteCount() + ChargePerPiece;
        m_chargeInFlight += charge - delivered.charge;
        delivered.charge = charge;
        delivered.doneIndex = index;
    }
    while (m_contiguousDone < m_tasks.size() && slot(m_contiguousDone).doneIndex == m_contiguousDone)
        ++m_contiguousDone;
    if (m_writerWaitsFor >= 0 && m_contiguousDone > m_writerWaitsFor)
        m_pieceDelivered.notify_one();
    if (m_workersWaiting > 0 && nextClaimFits())
        m_budgetFreed.notify_one();
}

} // namespace Internal
} // namespace ZelNameSpace
