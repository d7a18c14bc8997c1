#include "archivecheck.h"
#include "threadends.h"

#include <zelentrycompressor_p.h>
#include <zelzipper.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <memory>

#include <zlib.h>

using namespace ZelNameSpace::Internal;

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// zlib's raw deflate of the whole data in one call, at the default level and
// with the zip writer's parameters.
QByteArray oneShotDeflate(const QByteArray& data)
{
    z_stream stream = z_stream();
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY)
        != Z_OK)
        return QByteArray();
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const bool finished = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return finished ? out : QByteArray();
}

// The deflated bytes of every entry, as they stand in the archive.
QList<QByteArray> rawEntries(const QString& archive)
{
    QList<QByteArray> entries;
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip))
        return entries;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFile file(&zip);
        int method = 0;
        int level = 0;
        if (!file.open(QIODevice::ReadOnly, &method, &level, true))
            return QList<QByteArray>();
        entries.append(file.readAll());
    }
    return entries;
}

const int BlockSize = int(ZelEntryCompressor::BlockSize);
const int WholeFileLimit = int(ZelEntryCompressor::WholeFileLimit);

} // namespace

// Packing with worker threads deflating ahead of the writer: the archive is
// byte for byte the one a single thread writes, and a failure ends the run at
// the same place, with the same text and the same archive left behind.
class tst_ZelParallelZipper : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void sameBytesAsOneThread_data();
    void sameBytesAsOneThread();
    void descriptionIsQuaZips_data();
    void descriptionIsQuaZips();
    void failureEndsTheRunAtTheSamePlace_data();
    void failureEndsTheRunAtTheSamePlace();
    void pipeAfterAFailureIsNeverOpened();
    void workerCountRefusedWhileRunning();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    QString source(const QString& name, const QByteArray& data);
    QStringList sourceList(const QString& kind);
    QString archive() const { return path(QStringLiteral("out.zip")); }
    QByteArray pack(const QStringList& files, int workers, QString* errorMessage);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_ZelParallelZipper::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
}

QString tst_ZelParallelZipper::source(const QString& name, const QByteArray& data)
{
    const QString filePath = path(name);
    QDir().mkpath(QFileInfo(filePath).path());
    if (!writeFile(filePath, data, fixedModificationTime(name.size() % 60)))
        qWarning("cannot write %s", qPrintable(filePath));
    return filePath;
}

// The lists the table rows pack, made on first use in the test's folder.
QStringList tst_ZelParallelZipper::sourceList(const QString& kind)
{
    if (kind == QLatin1String("mixed")) {
        // Files across several blocks and not a multiple of one, an empty
        // file, incompressible data, a path twice, and the archive's own
        // path, which is skipped.
        const QString chunks
            = source(QStringLiteral("src/chunks.txt"), textLike(3 * 1024 * 1024 + 5, 1));
        return { source(QStringLiteral("src/main.cpp"), textLike(12000, 2)), chunks,
            source(QStringLiteral("src/empty"), QByteArray()),
            source(QStringLiteral("data/random.bin"), pseudoRandomBytes(300 * 1024)),
            source(QStringLiteral("data/large.txt"), textLike(5 * 1024 * 1024 + 3, 3)), archive(),
            source(QStringLiteral("src/a.h"), textLike(700, 4)), chunks };
    }
    // A large file between small ones, so that its blocks and the small
    // files' entries are in flight together.
    const auto large = [this](const QByteArray& data) {
        return QStringList { source(QStringLiteral("before.txt"), textLike(900, 7)),
            source(QStringLiteral("large.bin"), data),
            source(QStringLiteral("after.txt"), textLike(1300, 8)) };
    };
    if (kind == QLatin1String("exact multiple"))
        return large(textLike(4 * BlockSize, 11));
    if (kind == QLatin1String("one byte over"))
        return large(textLike(3 * BlockSize + 1, 12));
    if (kind == QLatin1String("one block"))
        return large(textLike(BlockSize, 13));
    if (kind == QLatin1String("whole-file limit"))
        return large(textLike(WholeFileLimit, 14));
    if (kind == QLatin1String("past the whole-file limit"))
        return large(textLike(WholeFileLimit + 1, 15));
    if (kind == QLatin1String("incompressible"))
        return large(pseudoRandomBytes(3 * BlockSize + 4321));
    QStringList files;
    if (kind == QLatin1String("tiny")) {
        // Thousands of files of 50 to 2,000 bytes, listed in an order that is
        // neither alphabetical nor the order they were written in.
        for (int i = 0; i < 6000; ++i)
            files.append(source(QStringLiteral("tiny/%1/f%2.c").arg(i % 97).arg(i),
                textLike(50 + (i * 7919) % 1951, i)));
        for (int i = 0; i + 1 < files.size(); i += 3)
            files.swapItemsAt(i, files.size() - 1 - i);
        return files;
    }
    // More than the window of entries in flight holds, both by count and by
    // bytes: the workers wait for the writer several times over.
    for (int i = 0; i < 2500; ++i)
        files.append(source(QStringLiteral("tree/%1/file%2.cpp").arg(i % 40).arg(i),
            textLike(1000 + (i * 7919) % 20000, i)));
    for (int i = 0; i < 6; ++i)
        files.insert(400 * i,
            source(QStringLiteral("tree/big%1.txt").arg(i), textLike(3500 * 1024 + i, 1000 + i)));
    return files;
}

// Packs files into archive() with the given number of threads; the
// archive's bytes, and the failure text in errorMessage (empty on success).
// Both runs of a test write the same path, so a list may hold it.
QByteArray tst_ZelParallelZipper::pack(const QStringList& files, int workers, QString* errorMessage)
{
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setWorkerCount(workers);
    zipper.setFiles(files);
    zipper.createZip();
    *errorMessage = zipper.errorMessage();
    return fileBytes(archive());
}

void tst_ZelParallelZipper::sameBytesAsOneThread_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("workers");
    QTest::addRow("mixed sizes, 2 workers") << "mixed" << 2;
    QTest::addRow("mixed sizes, 8 workers") << "mixed" << 8;
    QTest::addRow("mixed sizes, 16 workers") << "mixed" << 16;
    QTest::addRow("mixed sizes, as many workers as cores") << "mixed" << 0;
    QTest::addRow("more files than the window, 3 workers") << "window" << 3;
    QTest::addRow("more files than the window, 16 workers") << "window" << 16;
    QTest::addRow("more files than the window, as many workers as cores") << "window" << 0;
    const QList<QPair<QString, QString>> large {
        { "exact multiple", "large file, an exact multiple of the block size" },
        { "one byte over", "large file, one byte over a multiple of the block size" },
        { "one block", "file of exactly the block size" },
        { "whole-file limit", "file of exactly the limit of a whole file" },
        { "past the whole-file limit", "file one byte past the limit of a whole file" },
        { "incompressible", "large incompressible file" } };
    for (const auto& row : large) {
        QTest::addRow("%s, 2 workers", qPrintable(row.second)) << row.first << 2;
        QTest::addRow("%s, as many workers as cores", qPrintable(row.second)) << row.first << 0;
    }
    QTest::addRow("thousands of tiny files, 2 workers") << "tiny" << 2;
    QTest::addRow("thousands of tiny files, 16 workers") << "tiny" << 16;
    QTest::addRow("thousands of tiny files, as many workers as cores") << "tiny" << 0;
}

// Whatever the number of threads, the archive is the one-thread archive, byte
// for byte, and every reader accepts it. An entry up to the limit of a whole
// file holds exactly zlib's one-shot deflate of the file; a larger one,
// deflated in blocks, stays within a percent of that size.
void tst_ZelParallelZipper::sameBytesAsOneThread()
{
    QFETCH(QString, kind);
    QFETCH(int, workers);
    const QStringList files = sourceList(kind);
    QString error;
    const QByteArray expected = pack(files, 1, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QByteArray actual = pack(files, workers, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QVERIFY(!expected.isEmpty());
    QCOMPARE(actual.size(), expected.size());
    QVERIFY2(actual == expected, "the parallel archive differs from the one-thread archive");

    const QString readersFailure = ::readersFailure(archive());
    QVERIFY2(readersFailure.isEmpty(), qPrintable(readersFailure));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(archive(), &entries));
    QStringList packed = files;
    packed.removeAll(archive());
    QCOMPARE(entryNames(entries), packed);
    const QList<QByteArray> raw = rawEntries(archive());
    QCOMPARE(raw.size(), entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        const ArchiveEntry& entry = entries.at(i);
        QVERIFY2(entry.data == fileBytes(entry.name), qPrintable(entry.name));
        QCOMPARE(entry.method, quint16(8));
        QCOMPARE(entry.modified, QFileInfo(entry.name).lastModified());
        const QByteArray oneShot = oneShotDeflate(entry.data);
        if (entry.data.size() <= WholeFileLimit)
            QVERIFY2(raw.at(i) == oneShot, qPrintable(entry.name));
        else
            QVERIFY2(raw.at(i).size() <= oneShot.size() + oneShot.size() / 100,
                qPrintable(QStringLiteral("%1: %2 bytes in blocks, %3 in one shot")
                               .arg(entry.name)
                               .arg(raw.at(i).size())
                               .arg(oneShot.size())));
    }
}

void tst_ZelParallelZipper::descriptionIsQuaZips_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("plain file") << "plain";
    QTest::addRow("executable, other bits cleared") << "executable";
    QTest::addRow("symbolic link to a file, described as that file") << "link";
    QTest::addRow("summer time") << "summer";
}

// The zipper describes an entry itself, without QDateTime's locked local time;
// what QuaZip writes from it (name, the date and time fields, attributes) is
// what QuaZip's own description of the file gives. A link's entry holds the
// file it points to, and is described as that file.
void tst_ZelParallelZipper::descriptionIsQuaZips()
{
    QFETCH(QString, kind);
    const QString target = source(QStringLiteral("described.txt"), "described");
    QString file = target;
    if (kind == QLatin1String("executable"))
        QVERIFY(QFile::setPermissions(file,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                | QFile::ExeGroup));
    if (kind == QLatin1String("link")) {
        const QString link = path(QStringLiteral("link.txt"));
        QVERIFY(QFile::link(target, link));
        file = link;
    }
    if (kind == QLatin1String("summer"))
        QVERIFY(writeFile(file, "summer", QDateTime(QDate(2019, 7, 14), QTime(13, 47, 31))));

    const QuaZipNewInfo expected(file, target);
    const QuaZipNewInfo actual = entryDescription(file);
    QCOMPARE(actual.name, expected.name);
    QCOMPARE(actual.dateTime.date(), expected.dateTime.date());
    QCOMPARE(actual.dateTime.time().toString(), expected.dateTime.time().toString());
    QCOMPARE(QString::number(actual.externalAttr, 8), QString::number(expected.externalAttr, 8));
    QCOMPARE(actual.internalAttr, expected.internalAttr);
    QCOMPARE(actual.comment, expected.comment);
    QCOMPARE(actual.extraLocal, expected.extraLocal);
    QCOMPARE(actual.extraGlobal, expected.extraGlobal);
    QCOMPARE(quint64(actual.uncompressedSize), quint64(expected.uncompressedSize));
}

void tst_ZelParallelZipper::failureEndsTheRunAtTheSamePlace_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("failingEntryKept");
    QTest::addRow("missing file") << "missing"
                                  << "Zipping failed: cannot read %1: No such file or directory"
                                  << false;
    // The entry was opened before the read failed; closing the run closes it
    // with the part read, here nothing.
    QTest::addRow("file whose first read fails")
        << "/proc/self/mem"
        << "Zipping failed: cannot read %1: Input/output error" << true;
}

void tst_ZelParallelZipper::failureEndsTheRunAtTheSamePlace()
{
    QFETCH(QString, failing);
    QFETCH(QString, message);
    QFETCH(bool, failingEntryKept);
    // Files after the failing one fit in the window: the workers deflate
    // them before the writer reaches the failure, and they must not appear.
    QStringList files;
    for (int i = 0; i < 300; ++i)
        files.append(source(QStringLiteral("f%1.txt").arg(i), textLike(2000 + i, i)));
    const int failingAt = 120;
    const QString failingPath = QDir::isAbsolutePath(failing) ? failing : path(failing);
    files.insert(failingAt, failingPath);

    QString error;
    const QByteArray sequential = pack(files, 1, &error);
    QCOMPARE(error, message.arg(failingPath));
    const QByteArray parallel = pack(files, 6, &error);
    QCOMPARE(error, message.arg(failingPath));
    QVERIFY2(parallel == sequential,
        "the archive a failed parallel run leaves differs from the one-thread one");

    const QString unzipFailure = unzipTestFailure(archive());
    QVERIFY2(unzipFailure.isEmpty(), qPrintable(unzipFailure));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(archive(), &entries));
    QCOMPARE(entryNames(entries), files.mid(0, failingAt + (failingEntryKept ? 1 : 0)));
}

void tst_ZelParallelZipper::pipeAfterAFailureIsNeverOpened()
{
    // Only the writer opens sources that may block (a pipe waits for its
    // writer); a worker opening it ahead would hold the failed run open. The
    // pipe is fed all the same, so that such a run ends: then its data is
    // gone.
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    fifo.feedInBackground("never read");
    const QStringList files { source(QStringLiteral("a.txt"), "a"), path(QStringLiteral("missing")),
        fifo.path(), source(QStringLiteral("b.txt"), "b") };
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setWorkerCount(4);
    zipper.setFiles(files);
    const RunEnds ends(&zipper);
    zipper.start();
    QTRY_COMPARE_WITH_TIMEOUT(ends.count(), 1, 60000);
    QCOMPARE(fifo.takeUnread(), QByteArray("never read"));
    QCOMPARE(zipper.errorMessage(),
        QStringLiteral("Zipping failed: cannot read %1: No such file or directory")
            .arg(path(QStringLiteral("missing"))));
}

void tst_ZelParallelZipper::workerCountRefusedWhileRunning()
{
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ fifo.path() });
    const RunEnds ends(&zipper);
    zipper.start();
    QTest::ignoreMessage(QtWarningMsg, "ZelZipper::setWorkerCount: refused while packing");
    zipper.setWorkerCount(3);
    fifo.feed("fed");
    QTRY_COMPARE_WITH_TIMEOUT(ends.count(), 1, 10000);
    QVERIFY2(zipper.errorMessage().isEmpty(), qPrintable(zipper.errorMessage()));
}

QTEST_GUILESS_MAIN(tst_ZelParallelZipper)
#include "tst_zelparallelzipper.moc"
