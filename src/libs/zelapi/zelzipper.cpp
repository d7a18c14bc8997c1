#include "zelzipper.h"

#include "zelchangechecker_p.h"
#include "zelconstants.h"
#include "zelentrycompressor_p.h"
#include "zelfilename_p.h"
#include "zellogging_p.h"
#include "zelsourcefacts_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QVector>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ZelNameSpace {
namespace Internal {

namespace {

// Source files are copied into their entries piece by piece, so memory use
// stays flat whatever the size of the file.
const int CopyChunkSize = 1024 * 1024;

// Plain zip keeps entry counts in 16 bits and sizes and offsets in 32 bits;
// the all-ones value of each field means "look in the Zip64 record".
const qint64 PlainZipMaxEntries = 0xFFFF;
const qint64 PlainZipMaxOffset = 0xFFFFFFFFLL;

// Generous upper bound of the bytes one entry adds to the archive: its data,
// deflate's growth on incompressible data (well below 1/1024), the name in
// the local and the central header (at most three bytes per character in any
// encoding), and the fixed parts of both headers and of a data descriptor.
qint64 entryUpperBound(const QString& name, qint64 size)
{
    const qint64 headersAndDescriptor = 1024;
    return size + size / 1024 + 2 * 3 * qint64(name.size()) + headersAndDescriptor;
}

bool isInside(const QString& path, const QString& folder)
{
    return path.startsWith(folder)
        && (folder.endsWith(QLatin1Char('/')) || path.size() == folder.size()
            || path.at(folder.size()) == QLatin1Char('/'));
}

// Where the listed paths may lead: the project folder as given and with
// every link resolved. A path the host lists outside the folder is its own
// business, unless it is a link.
class ProjectBounds
{
public:
    explicit ProjectBounds(const QString& projectPath)
        : m_given(
            projectPath.isEmpty() ? QString() : QDir::cleanPath(QDir(projectPath).absolutePath()))
        , m_resolved(m_given.isEmpty() ? QString() : QFileInfo(m_given).canonicalFilePath())
        , m_workingFolder(QDir::currentPath())
    {
    }

    // Where the path, a link or not, leads when that is out of the project;
    // empty otherwise.
    QString leadsOutTo(const QString& path, bool isLink)
    {
        if (m_resolved.isEmpty())
            return QString();
        const QFileInfo info(absolute(path));
        QString target;
        if (isLink) {
            target = info.canonicalFilePath();
        } else {
            const QString absolute = QDir::cleanPath(info.absoluteFilePath());
            if (!isInside(absolute, m_given))
                return QString();
            // Most paths share their folder with others: one resolution each.
            const QString folder = info.absolutePath();
            auto known = m_resolvedFolders.constFind(folder);
            if (known == m_resolvedFolders.cend())
                known = m_resolvedFolders.insert(folder, QFileInfo(folder).canonicalFilePath());
            if (!known->isEmpty())
                target = *known + QLatin1Char('/') + info.fileName();
        }
        // A link that leads nowhere fails where it is opened.
        return target.isEmpty() || isInside(target, m_resolved) ? QString() : target;
    }

private:
    // What QFileInfo makes of a relative path, without asking the system for
    // the working folder once per path.
    QString absolute(const QString& path) const
    {
        if (path.isEmpty() || QDir::isAbsolutePath(path))
            return path;
        return m_workingFolder + QLatin1Char('/') + path;
    }

    const QString m_given;
    const QString m_resolved;
    const QString m_workingFolder;
    QHash<QString, QString> m_resolvedFolders;
};

ZelSourceFacts lookAtSource(const QString& path, ProjectBounds* bounds)
{
    bool isLink = false;
    ZelSourceFacts facts = statSource(path, &isLink);
    const QString outside = bounds->leadsOutTo(path, isLink);
    if (!outside.isEmpty())
        facts.refusal
            = ZelZipper::tr("%1 leads out of the project folder, to %2").arg(path, outside);
    else if (facts.kind == ZelSourceFacts::Device)
        facts.refusal = ZelZipper::tr("%1 is a device, not a file").arg(path);
    return facts;
}

// A path the file system has to find costs far more than deflating a tiny
// file, so with thousands of files the look is shared among the threads.
// Each takes the next paths in chunks as it comes to them, so that the
// threads started last, or slowed by others, hold up no one.
const int PathsPerLookThread = 2048;
const int PathsPerLookChunk = 256;

QVector<ZelSourceFacts> lookAtSources(
    const QStringList& paths, const QString& projectPath, int threads)
{
    QVector<ZelSourceFacts> facts(paths.size());
    std::atomic<int> nextChunk(0);
    const auto look = [&paths, &facts, &projectPath, &nextChunk] {
        ProjectBounds bounds(projectPath);
        for (;;) {
            const int first = nextChunk.fetch_add(PathsPerLookChunk);
            if (first >= paths.size())
                return;
            const int last = qMin(first + PathsPerLookChunk, paths.size());
            for (int i = first; i < last; ++i)
                facts[i] = lookAtSource(paths.at(i), &bounds);
        }
    };
    const int helpers = qBound(1, paths.size() / PathsPerLookThread, threads) - 1;
    std::vector<std::thread> lookers;
    // With fewer helpers than asked for, this thread takes what they leave.
    try {
        for (int i = 0; i < helpers; ++i)
            lookers.emplace_back(look);
    } catch (const std::system_error&) {
    }
    look();
    for (std::thread& looker : lookers)
        looker.join();
    return facts;
}

} // namespace

// Zip64 only where it is needed, so that every other archive stays plain
// zip, readable everywhere: the end records of an archive with too many
// entries or too many bytes for plain zip (the zip writer adds them, and the
// Zip64 offsets of its central headers, by itself), and the local header of
// an entry too large for it. A local header in Zip64 mode carries sizes of
// its own, which a reader such as 7-Zip checks against the central
// directory. Regular files go to the compressor; what
// else the list holds (pipes, devices, missing paths) the writer packs itself
// in list order, so a run never waits on a source the list does not reach.
struct ZelPackingPlan
{
    bool zip64 = false;
    QVector<bool> zip64Entries;
    qint64 bytesTotal = 0;
    int openEndedSources = 0;
    // The first path in list order that must not be packed, and why.
    QString refusal;
    QVector<ZelSourceFacts> facts;
    QVector<bool> deflatedAhead;
    QVector<ZelEntryCompressor::Source> aheadSources;
};

namespace {

ZelPackingPlan planPacking(
    const QStringList& paths, const QString& zipFileName, const QString& projectPath, int threads)
{
    ZelPackingPlan plan;
    plan.facts = lookAtSources(paths, projectPath, threads);
    const QVector<ZelSourceFacts>& facts = plan.facts;
    plan.deflatedAhead.fill(false, paths.size());
    plan.zip64Entries.fill(false, paths.size());
    qint64 entries = 0;
    qint64 archiveBound = 0;
    for (int i = 0; i < paths.size(); ++i) {
        const QString& path = paths.at(i);
        if (path == zipFileName)
            continue;
        if (plan.refusal.isEmpty())
            plan.refusal = facts.at(i).refusal;
        ++entries;
        plan.bytesTotal += facts.at(i).size;
        const qint64 entryBound = entryUpperBound(path, facts.at(i).size);
        archiveBound += entryBound;
        plan.zip64Entries[i] = entryBound >= PlainZipMaxOffset;
        if (facts.at(i).regular()) {
            plan.deflatedAhead[i] = true;
            plan.aheadSources.append({ path, facts.at(i).size });
        } else {
            // Its end is not known until it comes: one byte stays to do.
            ++plan.openEndedSources;
            ++plan.bytesTotal;
        }
    }
    plan.zip64 = entries >= PlainZipMaxEntries || archiveBound >= PlainZipMaxOffset;
    return plan;
}

} // namespace

// The device QuaZip writes the archive through. QuaZip 1.4 drops the error of
// the final flush of a file it opened by name, so a full disk gave a
// truncated archive reported as packed; and when a write fails while an entry
// or the archive is closed, QuaZip keeps that object marked open over state
// it has already released, which crashed the zipper's destructor. This device
// therefore keeps the first failed write to itself and reports every write
// as done: QuaZip always closes cleanly, and each stage of the run asks
// failed(), and why.
//
// It also holds what was written since the last commit, up to a mebibyte,
// so that QuaZip's many small writes of every entry, its seek back to
// complete the local header and the write there land in memory: thousands
// of tiny entries cost a few system calls, not several each. A failed write
// is therefore known a little later, at the latest when the archive closes,
// which the run asks before it reports the archive as packed.
class ZelZipper::ArchiveSink : public QIODevice
{
public:
    explicit ArchiveSink(QObject* parent)
        : QIODevice(parent)
        , m_pendingStart(0)
        , m_failed(false)
    {
    }

    void setFileName(const QString& name) { m_file.setFileName(name); }
    bool failed() const { return m_failed; }
    // Qt reports a write refused for want of space (ENOSPC) as a resource error.
    bool diskFull() const { return m_failed && m_failure == QFileDevice::ResourceError; }
    QString failureText() const { return m_failureText; }
    // Why the archive file could not be opened.
    QString openErrorText() const { return m_file.errorString(); }

    bool open(OpenMode mode) override
    {
        m_failed = false;
        m_failure = QFileDevice::NoError;
        m_failureText.clear();
        m_pending.clear();
        m_pendingStart = 0;
        unlinkRegularFile();
        return m_file.open(mode | QIODevice::Unbuffered) && QIODevice::open(mode);
    }

    void close() override
    {
        commit();
        m_file.close();
        QIODevice::close();
    }

    // Writes out what is held; the bytes stay where QuaZip put them.
    void commit()
    {
        if (m_pending.isEmpty())
            return;
        // A device such as /dev/full cannot seek, and need not: it is
        // written in order.
        if (!m_failed
            && ((!m_file.isSequential() && !m_file.seek(m_pendingStart)) || !writeAll(m_pending))) {
            m_failed = true;
            m_failure = m_file.error();
            m_failureText = m_file.errorString();
        }
        m_pendingStart += m_pending.size();
        m_pending.resize(0);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return qMax(m_file.size(), m_pendingStart + m_pending.size()); }

protected:
    qint64 readData(char*, qint64) override { return -1; }

    // pos() is where this write goes: inside or right after the held bytes it
    // lands in memory; anywhere else the held bytes are written out first.
    qint64 writeData(const char* data, qint64 length) override
    {
        qint64 offset = pos() - m_pendingStart;
        if (offset < 0 || offset > m_pending.size()) {
            commit();
            m_pendingStart = pos();
            offset = 0;
        }
        const qint64 end = offset + length;
        if (end > m_pending.size())
            m_pending.resize(end);
        memcpy(m_pending.data() + offset, data, size_t(length));
        if (m_pending.size() >= CommitSize)
            commit();
        return length;
    }

private:
    // Large entries are written out as they come, not held whole.
    static constexpr qint64 CommitSize = 1024 * 1024;

    // A write the system cut short (the disk filled, a file-size limit was
    // reached) leaves QFile without an error; writing the rest again fails
    // at once and records why, so the user reads the reason, not
    // "Unknown error".
    bool writeAll(const QByteArray& bytes)
    {
        qint64 done = 0;
        while (done < bytes.size()) {
            const qint64 written = m_file.write(bytes.constData() + done, bytes.size() - done);
            if (written <= 0)
                return false;
            done += written;
        }
        return true;
    }

    // A new archive gets a file of its own instead of cutting the old one
    // short in place: an upload of the old archive may still read it through a
    // mapping, and pages past a file's end kill the reader with SIGBUS. Only a
    // regular file is unlinked (never a device such as /dev/full, nor what a
    // link names); where the folder cannot be written, the file is truncated
    // as before.
    void unlinkRegularFile()
    {
#ifdef Q_OS_UNIX
        const QByteArray name = QFile::encodeName(m_file.fileName());
        struct stat facts;
        if (::lstat(name.constData(), &facts) == 0 && S_ISREG(facts.st_mode))
            ::unlink(name.constData());
#endif
    }

    QFile m_file;
    QByteArray m_pending;
    qint64 m_pendingStart;
    bool m_failed;
    QFileDevice::FileError m_failure = QFileDevice::NoError;
    QString m_failureText;
};

ZelZipper::ZelZipper(QObject* parent)
    : QThread(parent)
    , m_realFile(new QFile(this))
    , m_quaZip(new QuaZip)
    , m_quaZipFile(new QuaZipFile(m_quaZip, this))
    , m_archiveSink(new ArchiveSink(this))
    , m_zipFileName(QLatin1String(Constants::DEFAULT_ZIPNAME))
    , m_workerCount(0)
    , m_openEndedSources(0)
    , m_cancelRequested(false)
    , m_runEnded(false)
    , m_archiveCreated(false)
    , m_bytesDone(0)
    , m_bytesTotal(0)
{
}

ZelZipper::~ZelZipper()
{
    wait();
    cleanup();
    delete m_quaZip;
}

void ZelZipper::setFileName(const QString& name)
{
    if (refusedWhileRunning("setFileName"))
        return;
    configuring();
    m_zipFileName = name;
    const QLatin1String suffix(Constants::ZIP_EXTENSION);
    if (!m_zipFileName.endsWith(suffix, Qt::CaseInsensitive))
        m_zipFileName += suffix;
}

QString ZelZipper::fileName() const
{
    return m_zipFileName;
}

QString ZelZipper::errorMessage() const
{
    return m_errorMsg;
}

void ZelZipper::setFiles(const QStringList& list)
{
    if (refusedWhileRunning("setFiles"))
        return;
    configuring();
    m_files = list;
}

void ZelZipper::addFile(const QString& file)
{
    if (refusedWhileRunning("addFile"))
        return;
    configuring();
    m_files.append(file);
}

void ZelZipper::addFiles(const QStringList& list)
{
    if (refusedWhileRunning("addFiles"))
        return;
    configuring();
    m_files.append(list);
}

void ZelZipper::setWorkerCount(int count)
{
    if (refusedWhileRunning("setWorkerCount"))
        return;
    configuring();
    m_workerCount = count;
}

void ZelZipper::setProjectPath(const QString& path)
{
    if (refusedWhileRunning("setProjectPath"))
        return;
    configuring();
    m_projectPath = path;
}

bool ZelZipper::createZip()
{
    if (refusedWhileRunning("createZip"))
        return false;
    beginRun();
    m_errorMsg.clear();
    bool packed = false;
    if (m_files.isEmpty()) {
        m_errorMsg = tr(Constants::ERROR_EMPTY_FILELIST);
    } else {
        packed = packFiles();
        if (!packed)
            m_errorMsg.prepend(tr(Constants::ZIPPING_ERROR));
        cleanup();
    }
    endRun();
    return packed && m_errorMsg.isEmpty();
}

void ZelZipper::cancel()
{
    const std::lock_guard<std::mutex> lock(m_outcomeMutex);
    if (m_runEnded)
        endAsCancelled();
    else
        m_cancelRequested = true;
}

qint64 ZelZipper::bytesDone() const
{
    return m_bytesDone;
}

qint64 ZelZipper::bytesTotal() const
{
    return m_bytesTotal;
}

void ZelZipper::run()
{
    createZip();
}

// The job on the zipper's thread owns every member until it ends; a call from
// any other thread meanwhile would change what the job is reading.
bool ZelZipper::refusedWhileRunning(const char* operation) const
{
    if (!isRunning() || QThread::currentThread() == this)
        return false;
    qCWarning(lcZelApi).nospace() << "ZelZipper::" << operation << ": refused while packing";
    return true;
}

// A new run is being configured: what was meant for the last one no longer
// applies.
void ZelZipper::configuring()
{
    const std::lock_guard<std::mutex> lock(m_outcomeMutex);
    m_cancelRequested = false;
    m_runEnded = false;
    m_bytesDone = 0;
    m_bytesTotal = 0;
}

// The cancel request stays: it may have come between the thread's start and
// this moment.
void ZelZipper::beginRun()
{
    const std::lock_guard<std::mutex> lock(m_outcomeMutex);
    m_runEnded = false;
    m_archiveCreated = false;
    m_bytesDone = 0;
    m_bytesTotal = 0;
}

// From here on the outcome is final, but for a cancel.
void ZelZipper::endRun()
{
    const std::lock_guard<std::mutex> lock(m_outcomeMutex);
    if (m_cancelRequested)
        endAsCancelled();
    m_cancelRequested = false;
    m_runEnded = true;
}

// Called with the outcome's mutex held, once nothing of the run is open.
void ZelZipper::endAsCancelled()
{
    if (m_archiveCreated && !QFile::remove(m_zipFileName))
        qCWarning(lcZelApi).nospace().noquote()
            << "cannot remove the archive of a cancelled run: " << m_zipFileName;
    m_archiveCreated = false;
    m_errorMsg = cancelledMessage();
}

QString ZelZipper::cancelledMessage()
{
    return tr("Zipping cancelled");
}

bool ZelZipper::cancelRequested() const
{
    return m_cancelRequested.load(std::memory_order_relaxed);
}

// Only the run writes the counters; the total is raised first, so that a
// reader who takes bytesDone() and then bytesTotal() never sees more done
// than there is to do.
void ZelZipper::countPacked(qint64 bytes)
{
    const qint64 done = m_bytesDone + bytes;
    if (done + m_openEndedSources > m_bytesTotal)
        m_bytesTotal = done + m_openEndedSources;
    m_bytesDone = done;
}

// A source of unknown size has come to its end: its byte kept in the total
// is no longer awaited, though the total keeps it until the run has ended.
void ZelZipper::sourceEnded(bool openEnded)
{
    if (openEnded)
        --m_openEndedSources;
}

int ZelZipper::workerCount() const
{
    return m_workerCount > 0 ? m_workerCount : QThread::idealThreadCount();
}

bool ZelZipper::packFiles()
{
    const QStringList paths = m_files;
    const int workers = workerCount();
    const ZelPackingPlan plan = planPacking(paths, m_zipFileName, m_projectPath, workers);
    if (!plan.refusal.isEmpty())
        return failWith(plan.refusal);
    m_openEndedSources = plan.openEndedSources;
    m_bytesTotal = plan.bytesTotal;
    if (!openArchive())
        return false;
    if (plan.zip64)
        qCDebug(lcZelApi).nospace().noquote() << "zip64 archive: " << m_zipFileName;
    // Its destructor stops the workers and waits for them, whichever way the
    // loop is left: no worker outlives the run, and entries deflated past a
    // failure or a cancel are dropped.
    std::unique_ptr<ZelEntryCompressor> compressor;
    if (!plan.aheadSources.isEmpty())
        compressor
            = std::make_unique<ZelEntryCompressor>(plan.aheadSources, workers, &m_cancelRequested);
    ZelChangeChecker checker(paths, plan.facts, workers > 1);
    const bool written = writeEntries(paths, plan, compressor.get(), &checker);
    // Every file found changed lies before where the writer stopped, so it
    // is the run's first failure.
    const int changed = checker.finish();
    if (changed >= 0)
        return failWith(changedWhilePacked(paths.at(changed)));
    if (!written)
        return false;
    compressor.reset();
    m_quaZip->close();
    const int closeError = m_quaZip->getZipError();
    if (m_archiveSink->failed())
        return failWith(archiveWriteFailure());
    if (closeError != ZIP_OK)
        return failWith(tr("cannot complete the archive %1 (zip error %2)")
                            .arg(m_zipFileName, QString::number(closeError)));
    m_bytesTotal = m_bytesDone.load();
    return true;
}

// Every listed path in order, but the archive's own; false at the first
// failure, or once a packed file is found changed.
bool ZelZipper::writeEntries(const QStringList& paths, const ZelPackingPlan& plan,
    ZelEntryCompressor* compressor, ZelChangeChecker* checker)
{
    for (int i = 0; i < paths.size(); ++i) {
        const QString& path = paths.at(i);
        if (path == m_zipFileName)
            continue;
        if (cancelRequested() || checker->firstChanged() >= 0)
            return false;
        m_quaZip->setZip64Enabled(plan.zip64Entries.at(i));
        const bool written
            = plan.deflatedAhead.at(i) ? writeDeflatedEntry(path, compressor) : writeEntry(path);
        if (!written)
            return false;
        const bool regular = plan.facts.at(i).regular();
        sourceEnded(!regular);
        if (regular)
            checker->packed(i);
    }
    return checker->firstChanged() < 0;
}

bool ZelZipper::openArchive()
{
    m_archiveSink->setFileName(m_zipFileName);
    m_quaZip->setIoDevice(m_archiveSink);
    if (!m_quaZip->open(QuaZip::mdCreate)) {
        const QString reason = m_archiveSink->openErrorText();
        return failWith(reason.isEmpty()
                ? tr("cannot create the archive %1 (zip error %2)")
                      .arg(m_zipFileName, QString::number(m_quaZip->getZipError()))
                : tr("cannot create the archive %1: %2").arg(m_zipFileName, reason));
    }
    const std::lock_guard<std::mutex> lock(m_outcomeMutex);
    m_archiveCreated = true;
    return true;
}

// One entry, start to end, deflated at zlib's default level. The entry's time
// is the file's before it is opened: once a pipe has a reader, its writer
// may write, and each write moves the pipe's modification time.
bool ZelZipper::writeEntry(const QString& path)
{
    const QuaZipNewInfo info = entryDescription(path);
    if (!openSource(path))
        return failWith(cannotRead(path, m_realFile->errorString()));
    if (!openEntry(info, 0, false, path))
        return false;
    // A read error or a short write would leave an entry that does not hold
    // the file: the run fails rather than report a corrupt archive as packed.
    if (!copySourceIntoEntry(path))
        return false;
    if (!closeEntry(path))
        return false;
    m_realFile->close();
    return true;
}

// The entry the compressor deflated, written as it is (raw mode) with the CRC
// and size of the source; the failures it met are reported here, at the
// file's place in the list, with the texts of the writer's own path. A large
// file comes as its head (the whole file's CRC) and then its blocks; its
// entry is opened once the first block says whether it is text.
bool ZelZipper::writeDeflatedEntry(const QString& path, ZelEntryCompressor* compressor)
{
    using Piece = ZelEntryCompressor::Piece;
    Piece piece = compressor->takeNext();
    if (piece.outcome == Piece::Declined)
        return writeEntry(path);
    if (piece.outcome == Piece::OpenFailed)
        return failWith(cannotRead(path, piece.error));
    const bool large = piece.blocks > 0;
    Piece first = large && piece.outcome == Piece::Ready ? compressor->takeNext() : Piece();
    // In raw mode QuaZip closes the entry with the CRC given here and the
    // uncompressed size of the description, and leaves the text attribute,
    // which its own deflate sets, to the description too.
    QuaZipNewInfo info = *piece.info;
    info.uncompressedSize = ulong(piece.size);
    info.internalAttr = (large ? first.text : piece.text) ? Z_TEXT : 0;
    if (!openEntry(info, piece.crc, true, path))
        return false;
    const bool written = large ? writeBlocks(path, compressor, piece, std::move(first))
                               : writeDeflated(path, piece);
    return written && closeEntry(path);
}

// A large file's blocks, the first already taken, written in order. Their
// CRC must be the one the checksum tasks found before; else the file changed
// while it was packed.
bool ZelZipper::writeBlocks(const QString& path, ZelEntryCompressor* compressor,
    const ZelEntryCompressor::Piece& head, ZelEntryCompressor::Piece block)
{
    if (!pieceWasRead(path, head))
        return false;
    quint32 crc = quint32(crc32(0, nullptr, 0));
    for (int i = 0; i < head.blocks; ++i) {
        if (i > 0)
            block = compressor->takeNext();
        if (!writeDeflated(path, block))
            return false;
        crc = quint32(crc32_combine(crc, block.crc, z_off_t(block.size)));
    }
    return crc == head.crc || failWith(changedWhilePacked(path));
}

// What the compressor deflated, into the open entry. A small file whose read
// failed keeps the part read before, as the writer's own path leaves it.
bool ZelZipper::writeDeflated(const QString& path, const ZelEntryCompressor::Piece& piece)
{
    if (cancelRequested())
        return false;
    if (m_quaZipFile->write(piece.bytes(), piece.byteCount()) != piece.byteCount()
        || m_archiveSink->failed())
        return entryFailed(path);
    countPacked(piece.size);
    return pieceWasRead(path, piece);
}

bool ZelZipper::pieceWasRead(const QString& path, const ZelEntryCompressor::Piece& piece)
{
    if (piece.outcome == ZelEntryCompressor::Piece::Ready)
        return true;
    return failWith(
        piece.error.isEmpty() ? changedWhilePacked(path) : cannotRead(path, piece.error));
}

// Qt cannot open a file whose name it holds only byte for byte: the name's
// bytes are opened, and the file object takes the descriptor over.
bool ZelZipper::openSource(const QString& path)
{
    m_realFile->setFileName(path);
#ifdef Q_OS_UNIX
    if (namedByteForByte(path)) {
        const int descriptor = ::open(localFileName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            return m_realFile->open(QIODevice::ReadOnly);
        return m_realFile->open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    }
#endif
    return m_realFile->open(QIODevice::ReadOnly);
}

// Deflate at zlib's default level; in raw mode the data written is deflated
// already and crc is the source's. A name the file system holds byte for
// byte is written as those bytes, without the UTF-8 flag.
bool ZelZipper::openEntry(const QuaZipNewInfo& info, quint32 crc, bool raw, const QString& path)
{
    QTextCodec* const localCodec = m_quaZip->getFileNameCodec();
    const bool byteForByte = namedByteForByte(path);
    if (byteForByte)
        m_quaZip->setFileNameCodec("ISO-8859-1");
    const bool opened = m_quaZipFile->open(QIODevice::WriteOnly, info, nullptr, crc, Z_DEFLATED,
        Z_DEFAULT_COMPRESSION, raw, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    if (byteForByte)
        m_quaZip->setFileNameCodec(localCodec);
    return opened || entryFailed(path);
}

bool ZelZipper::closeEntry(const QString& path)
{
    m_quaZipFile->close();
    if (m_quaZipFile->getZipError() == ZIP_OK && !m_archiveSink->failed())
        return true;
    return entryFailed(path);
}

bool ZelZipper::copySourceIntoEntry(const QString& path)
{
    QByteArray chunk(CopyChunkSize, Qt::Uninitialized);
    for (;;) {
        if (cancelRequested())
            return false;
        const qint64 length = m_realFile->read(chunk.data(), chunk.size());
        if (length < 0)
            return failWith(cannotRead(path, m_realFile->errorString()));
        if (length == 0)
            return true;
        if (m_quaZipFile->write(chunk.constData(), length) != length || m_archiveSink->failed())
            return entryFailed(path);
        countPacked(length);
    }
}

bool ZelZipper::failWith(const QString& reason)
{
    m_errorMsg = reason;
    return false;
}

// The entry of path could not be written: the disk said no, or zlib's zip
// writer did.
bool ZelZipper::entryFailed(const QString& path)
{
    if (m_archiveSink->failed())
        return failWith(archiveWriteFailure());
    // One pass over the text: a "%2" in the path stays as it is.
    return failWith(tr("cannot add %1 to the archive (zip error %2)")
                        .arg(path, QString::number(m_quaZipFile->getZipError())));
}

QString ZelZipper::archiveWriteFailure() const
{
    if (m_archiveSink->diskFull())
        return tr("cannot write the archive %1: the disk is full").arg(m_zipFileName);
    return tr("cannot write the archive %1: %2").arg(m_zipFileName, m_archiveSink->failureText());
}

QString ZelZipper::cannotRead(const QString& path, const QString& reason) const
{
    return tr("cannot read %1: %2").arg(path, reason);
}

QString ZelZipper::changedWhilePacked(const QString& path) const
{
    return tr("%1 changed while it was being packed").arg(path);
}

void ZelZipper::cleanup()
{
    if (m_realFile->isOpen())
        m_realFile->close();
    if (m_quaZipFile->isOpen())
        m_quaZipFile->close();
    if (m_quaZip->isOpen())
        m_quaZip->close();
    m_files.clear();
}

} // namespace Internal
} // namespace ZelNameSpace
