#include "archivecheck.h"

#include <zelzipper.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace ZelNameSpace::Internal;

namespace {

// Deterministic text that deflates like source code: words from a small
// vocabulary, lines of varying length.
QByteArray textLike(int size, int seed)
{
    static const char* const words[] = { "int", "return", "const", "QString", "value", "if", "else",
        "for", "auto", "void", "m_files", "size", "{", "}", "//", "path", "=", "+", ";" };
    QByteArray text;
    text.reserve(size + 16);
    quint32 state = quint32(seed) * 2654435761u + 1;
    while (text.size() < size) {
        state = state * 1664525u + 1013904223u;
        text += words[(state >> 16) % (sizeof(words) / sizeof(words[0]))];
        text += (state >> 8) % 9 == 0 ? '\n' : ' ';
    }
    text.truncate(size);
    return text;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
        // A file across several read chunks and not a multiple of one, an
        // empty file, incompressible data, a file above the size the workers
        // take (streamed by the writer between deflated entries), a path
        // twice, and the archive's own path, which is skipped.
        const QString chunks
            = source(QStringLiteral("src/chunks.txt"), textLike(3 * 1024 * 1024 + 5, 1));
        return { source(QStringLiteral("src/main.cpp"), textLike(12000, 2)), chunks,
            source(QStringLiteral("src/empty"), QByteArray()),
            source(QStringLiteral("data/random.bin"), pseudoRandomBytes(300 * 1024)),
            source(QStringLiteral("data/large.txt"), textLike(5 * 1024 * 1024 + 3, 3)), archive(),
            source(QStringLiteral("src/a.h"), textLike(700, 4)), chunks };
    }
    // More than the window of entries in flight holds, both by count and by
    // bytes: the workers wait for the writer several times over.
    QStringList files;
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
    QTest::addRow("mixed sizes, as many workers as cores") << "mixed" << 0;
    QTest::addRow("more files than the window, 3 workers") << "window" << 3;
    QTest::addRow("more files than the window, as many workers as cores") << "window" << 0;
}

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

    const QString unzipFailure = unzipTestFailure(archive());
    QVERIFY2(unzipFailure.isEmpty(), qPrintable(unzipFailure));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(archive(), &entries));
    QStringList packed = files;
    packed.removeAll(archive());
    QCOMPARE(entryNames(entries), packed);
    for (const ArchiveEntry& entry : entries) {
        QVERIFY2(entry.data == fileBytes(entry.name), qPrintable(entry.name));
        QCOMPARE(entry.method, quint16(8));
        QCOMPARE(entry.modified, QFileInfo(entry.name).lastModified());
    }
}

void tst_ZelParallelZipper::failureEndsTheRunAtTheSamePlace_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("failingEntryKept");
    QTest::addRow("missing file") << "missing"
                                  << "Zipping failed: realFile->open(): No such file or directory"
                                  << false;
    // The entry was opened before the read failed; closing the run closes it
    // with the part read, here nothing.
    QTest::addRow("file whose first read fails")
        << "/proc/self/mem"
        << "Zipping failed: zip creation or source file reading" << true;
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
    files.insert(failingAt, QDir::isAbsolutePath(failing) ? failing : path(failing));

    QString error;
    const QByteArray sequential = pack(files, 1, &error);
    QCOMPARE(error, message);
    const QByteArray parallel = pack(files, 6, &error);
    QCOMPARE(error, message);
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
    // writer); a worker opening it ahead would hold the failed run open.
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    const QStringList files { source(QStringLiteral("a.txt"), "a"), path(QStringLiteral("missing")),
        fifo.path(), source(QStringLiteral("b.txt"), "b") };
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setWorkerCount(4);
    zipper.setFiles(files);
    QSignalSpy finished(&zipper, &QThread::finished);
    zipper.start();
    const bool ended = finished.wait();
    if (!ended)
        fifo.feed(QByteArray());
    QVERIFY2(ended, "the run waited for a pipe listed after the failing file");
    QCOMPARE(zipper.errorMessage(),
        QStringLiteral("Zipping failed: realFile->open(): No such file or directory"));
}

void tst_ZelParallelZipper::workerCountRefusedWhileRunning()
{
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ fifo.path() });
    QSignalSpy finished(&zipper, &QThread::finished);
    zipper.start();
    QTest::ignoreMessage(QtWarningMsg, "ZelZipper::setWorkerCount: refused while packing");
    zipper.setWorkerCount(3);
    fifo.feed("fed");
    QVERIFY(finished.wait());
    QVERIFY2(zipper.errorMessage().isEmpty(), qPrintable(zipper.errorMessage()));
}

QTEST_GUILESS_MAIN(tst_ZelParallelZipper)
#include "tst_zelparallelzipper.moc"
