#include "archivecheck.h"
#include "threadends.h"

#include <zelzipper.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ZelNameSpace::Internal;

namespace {

// Serves twice: as the context the translator answers to and as the class name metaObject()
// expects. The two must agree, because tr() looks texts up under the class name.
const char ZipperContext[] = "ZelNameSpace::Internal::ZelZipper";

// Marks every text of the zipper's translation context, so a test sees which
// parts of a message went through translation.
class MarkingTranslator : public QTranslator
{
public:
    // A QTranslator without a loaded file counts as empty, and installTranslator() returns false
    // for an empty one, which would fail the check in translatedParts().
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        // A null string tells Qt that this translator has no answer, so texts of other contexts
        // stay unmarked.
        if (qstrcmp(context, ZipperContext) != 0)
            return QString();
        // The brackets go around the source text while its %1 and %2 are still in place, so
        // arguments filled in later end up inside them: "cannot read %1: %2" becomes "[cannot read
        // <path>: Input/output error]".
        return QLatin1Char('[') + QLatin1String(sourceText) + QLatin1Char(']');
    }
};

} // namespace

// The zipper on its own: archive layout, every failure text, the run on its
// own thread, and its guards while a run is in flight.
class tst_ZelZipper : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row.
    void init();

    void metaObject();
    void archiveNameSuffix_data();
    void archiveNameSuffix();
    void defaultArchiveNameInCurrentDirectory();

    void packsEachListedFileAsOneEntry();
    void emptyListFailsWithoutTouchingTheArchive();
    void listHoldingOnlyTheArchiveGivesEmptyArchive();
    void pathSpelledInAnotherCaseIsPacked();
    void samePathTwiceGivesTwoEntries();
    void missingSecondOfThreeKeepsTheFirst();
    void secondRunWithoutNewListFails_data();
    void secondRunWithoutNewListFails();
    void successAfterFailureClearsTheMessage();
    void existingArchiveIsReplaced();
    void archiveThatCannotBeCreated();
    void translatedParts_data();
    void translatedParts();

    void nameThatIsNotUtf8IsPackedByteForByte_data();
    void nameThatIsNotUtf8IsPackedByteForByte();
    void symbolicLinkIsPackedAsTheFileItPointsTo_data();
    void symbolicLinkIsPackedAsTheFileItPointsTo();

    void timesOutsideTheDosRangeAreClamped_data();
    void timesOutsideTheDosRangeAreClamped();

    void readErrorFailsTheRun();
    void fileThatShrinksWhilePackedFailsTheRun();
    void fileThatGrowsWhilePackedFailsTheRun_data();
    void fileThatGrowsWhilePackedFailsTheRun();
    void devicesAreRefused_data();
    void devicesAreRefused();
    void pipeIsNeverDoneWhileItYields();
    void fullDiskFailsTheRun_data();
    void fullDiskFailsTheRun();
    void writeCutShortSaysWhy();
    void moreThan65535EntriesUseZip64();

    void runsOnItsThread();
    void configurationDuringRunIsRefused();
    void destructionWaitsForRunningJob();

    void cancelAroundARun_data();
    void cancelAroundARun();
    void cancelStopsAStreamAtItsNextChunk();

private:
    // Takes names relative to the temporary directory; QTemporaryDir refuses an absolute name, so
    // callers must not pass one.
    QString path(const QString& name) const { return m_dir->filePath(name); }
    QString archive() const { return path(QStringLiteral("out.zip")); }
    QString sourceFile(const QString& name, const QByteArray& data);

    // Owns the directory of the current test. Replacing or destroying it removes the directory
    // with everything in it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_ZelZipper::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
}

// Writes a source for the zipper and returns its full path. QVERIFY cannot be used here, since it
// returns without a value; a failed write only warns, and the path comes back all the same.
QString tst_ZelZipper::sourceFile(const QString& name, const QByteArray& data)
{
    const QString filePath = path(name);
    if (!writeFile(filePath, data, fixedModificationTime(6)))
        qWarning("cannot write %s", qPrintable(filePath));
    return filePath;
}

void tst_ZelZipper::metaObject()
{
    // tr() uses this name as its context, so renaming or moving the class would cut its texts off
    // from their translations.
    QCOMPARE(QLatin1String(ZelZipper::staticMetaObject.className()), QLatin1String(ZipperContext));
    QCOMPARE(ZelZipper::staticMetaObject.superClass(), &QThread::staticMetaObject);
    // Equal counts mean that the class adds no signals, slots or invokable methods to those of
    // QThread.
    QCOMPARE(ZelZipper::staticMetaObject.methodCount(), QThread::staticMetaObject.methodCount());
}

void tst_ZelZipper::archiveNameSuffix_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stored");
    QTest::addRow("no suffix") << "dir/project"
                               << "dir/project.zip";
    QTest::addRow("lower-case suffix") << "dir/project.zip"
                                       << "dir/project.zip";
    QTest::addRow("upper-case suffix kept") << "dir/project.ZIP"
                                            << "dir/project.ZIP";
    QTest::addRow("mixed-case suffix kept") << "project.Zip"
                                            << "project.Zip";
    // Only a suffix at the very end counts, so ".zip" in the middle does not prevent another one
    // from being added.
    QTest::addRow("suffix not at the end") << "project.zip.old"
                                           << "project.zip.old.zip";
    // The empty name is not refused; it becomes the bare suffix.
    QTest::addRow("empty name") << ""
                                << ".zip";
}

void tst_ZelZipper::archiveNameSuffix()
{
    QFETCH(QString, name);
    QFETCH(QString, stored);
    ZelZipper zipper(nullptr);
    zipper.setFileName(name);
    // The getter returns the name after the suffix rule was applied, not the string that was
    // passed in.
    QCOMPARE(zipper.fileName(), stored);
}

void tst_ZelZipper::defaultArchiveNameInCurrentDirectory()
{
    const QString previous = QDir::currentPath();
    // The current directory belongs to the whole process. The test changes it because both the
    // default archive name and the listed file are relative.
    QVERIFY(QDir::setCurrent(m_dir->path()));
    QVERIFY(writeFile(QStringLiteral("relative.txt"), "relative"));
    ZelZipper zipper(nullptr);
    QCOMPARE(zipper.fileName(), QStringLiteral("zipfile.zip"));
    zipper.setFiles({ QStringLiteral("relative.txt") });
    const bool packed = zipper.createZip();
    // Switched back before the result is checked, because a failing check leaves the function at
    // once.
    QDir::setCurrent(previous);
    QVERIFY2(packed, qPrintable(zipper.errorMessage()));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(path(QStringLiteral("zipfile.zip")), &entries));
    // The entry carries the path just as it was listed; a relative path is not made absolute.
    QCOMPARE(entryNames(entries), QStringList { QStringLiteral("relative.txt") });
}

void tst_ZelZipper::packsEachListedFileAsOneEntry()
{
    // Three sizes: one across several copy chunks and not a multiple of one,
    // an empty file, a small one; listed out of alphabetical order.
    const QByteArray large = pseudoRandomBytes(3 * 1024 * 1024 + 5);
    const QByteArray small("small text\n");
    const QString largePath = path(QStringLiteral("large.bin"));
    const QString emptyPath = path(QStringLiteral("empty"));
    const QString smallPath = path(QStringLiteral("a.txt"));
    QVERIFY(writeFile(largePath, large, fixedModificationTime(1)));
    QVERIFY(writeFile(emptyPath, QByteArray(), fixedModificationTime(2)));
    QVERIFY(writeFile(smallPath, small, fixedModificationTime(3)));

    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    // The three calls build one list: setFiles() starts it, addFiles() and addFile() append to it.
    // The entries must come out in this order.
    zipper.setFiles({ largePath });
    zipper.addFiles({ emptyPath });
    zipper.addFile(smallPath);
    QVERIFY2(zipper.createZip(), qPrintable(zipper.errorMessage()));
    QVERIFY(zipper.errorMessage().isEmpty());

    const QString unzipFailure = unzipTestFailure(archive());
    QVERIFY2(unzipFailure.isEmpty(), qPrintable(unzipFailure));
    QVERIFY2(!hasZip64Record(archive()), "a small archive must stay plain zip");
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(archive(), &entries));
    // Also guards the loop below: with a wrong number of entries the test ends here, before
    // contents.at(i) could run out of range.
    QCOMPARE(entryNames(entries), QStringList({ largePath, emptyPath, smallPath }));
    const QList<QByteArray> contents { large, QByteArray(), small };
    for (int i = 0; i < entries.size(); ++i) {
        QVERIFY2(entries.at(i).data == contents.at(i), qPrintable(entries.at(i).name));
        // Method 8 is deflate. It is expected for the empty file too, rather than method 0, which
        // stores data as it is.
        QCOMPARE(entries.at(i).method, quint16(8));
        // The sources were written with times 1, 2 and 3 in list order, so entry i must carry time
        // i + 1.
        QCOMPARE(entries.at(i).modified, fixedModificationTime(i + 1));
        QVERIFY2(entries.at(i).extra.isEmpty(), "no extra fields in a plain archive");
    }
}

void tst_ZelZipper::emptyListFailsWithoutTouchingTheArchive()
{
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    QVERIFY(!zipper.createZip());
    QCOMPARE(zipper.errorMessage(), QStringLiteral("Nothing to do. The filelist is empty"));
    // The empty list is noticed before the archive is opened, so no file is left behind.
    QVERIFY(!QFile::exists(archive()));
}

void tst_ZelZipper::listHoldingOnlyTheArchiveGivesEmptyArchive()
{
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    // The zipper skips its own archive. The list is not empty, though, so this is a successful run
    // without entries and not the "Nothing to do" failure.
    zipper.setFiles({ archive() });
    QVERIFY2(zipper.createZip(), qPrintable(zipper.errorMessage()));
    // QuaZip's reader refuses archives without entries; the bytes must be
    // exactly the end record of an empty zip.
    QFile written(archive());
    QVERIFY(written.open(QIODevice::ReadOnly));
    // The end record is 22 bytes long: a signature of 4 bytes and 18 bytes of counts, sizes,
    // offset and comment length, which are all zero without entries. The length 4 is given
    // explicitly to keep the closing null out of the array.
    QCOMPARE(written.readAll(), QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'));
}

void tst_ZelZipper::pathSpelledInAnotherCaseIsPacked()
{
    // On a case-sensitive file system "OUT.zip" and "out.zip" are two files. Skipping the archive
    // must therefore compare case exactly, or this source would be dropped without a word.
    const QString otherCase = sourceFile(QStringLiteral("OUT.zip"), "not the archive");
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ otherCase, archive() });
    QVERIFY2(zipper.createZip(), qPrintable(zipper.errorMessage()));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(archive(), &entries));
    QCOMPARE(entryNames(entries), QStringList { otherCase });
}

void tst_ZelZipper::samePathTwiceGivesTwoEntries()
{
    const QString twice = sourceFile(QStringLiteral("twice.txt"), "twice");
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ twice, twice });
    QVERIFY2(zipper.createZip(), qPrintable(zipper.errorMessage()));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(archive(), &entries));
    // The list is not freed of duplicates; each mention gives an entry with its own full content.
    QCOMPARE(entryNames(entries), QStringList({ twice, twice }));
    QCOMPARE(entries.at(1).data, QByteArray("twice"));
}

void tst_ZelZipper::missingSecondOfThreeKeepsTheFirst()
{
    const QString first = sourceFile(QStringLiteral("first.txt"), "first");
    const QString missing = path(QStringLiteral("missing.txt"));
    const QString third = sourceFile(QStringLiteral("third.txt"), "third");
    // Opening the missing file here yields the system's reason for the failure, which the expected
    // message below then quotes.
    QFile probe(missing);
    QVERIFY(!probe.open(QIODevice::ReadOnly));

    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ first, missing, third });
    QVERIFY(!zipper.createZip());
    QCOMPARE(zipper.errorMessage(),
        QStringLiteral("Zipping failed: cannot read %1: %2").arg(missing, probe.errorString()));
    // After the failure the archive must still be closed properly, with a valid directory for what
    // was packed so far.
    const QString unzipFailure = unzipTestFailure(archive());
    QVERIFY2(unzipFailure.isEmpty(), qPrintable(unzipFailure));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(archive(), &entries));
    // The run stops at the first file that fails, so the third one is not packed although it is
    // readable.
    QCOMPARE(entryNames(entries), QStringList { first });
}

void tst_ZelZipper::secondRunWithoutNewListFails_data()
{
    QTest::addColumn<bool>("firstRunFails");
    QTest::addRow("after a success") << false;
    QTest::addRow("after a failure") << true;
}

void tst_ZelZipper::secondRunWithoutNewListFails()
{
    QFETCH(bool, firstRunFails);
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    // Only the row with a successful first run creates its source; in the other row the listed
    // file does not exist.
    zipper.setFiles({ firstRunFails ? path(QStringLiteral("missing"))
                                    : sourceFile(QStringLiteral("a.txt"), "a") });
    QCOMPARE(zipper.createZip(), !firstRunFails);
    // A run uses up the list whatever its outcome, so this one finds nothing to do. After a
    // failure its message also replaces the first one.
    QVERIFY(!zipper.createZip());
    QCOMPARE(zipper.errorMessage(), QStringLiteral("Nothing to do. The filelist is empty"));
}

void tst_ZelZipper::successAfterFailureClearsTheMessage()
{
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ path(QStringLiteral("missing")) });
    QVERIFY(!zipper.createZip());
    QVERIFY(!zipper.errorMessage().isEmpty());
    // The failed run has used up the list, so it has to be filled again before the next run.
    zipper.setFiles({ sourceFile(QStringLiteral("a.txt"), "a") });
    QVERIFY(zipper.createZip());
    QVERIFY2(zipper.errorMessage().isEmpty(), qPrintable(zipper.errorMessage()));
}

// An upload of the old archive may still read it through a mapping: the new
// archive is a new file, and the old bytes stay readable to the end (cut short
// in place, reading the mapping past the new end would kill the test).
void tst_ZelZipper::existingArchiveIsReplaced()
{
    const QByteArray old(100000, 'x');
    QVERIFY(writeFile(archive(), old));
    QFile oldArchive(archive());
    QVERIFY(oldArchive.open(QIODevice::ReadOnly));
    const uchar* mapped = oldArchive.map(0, old.size());
    QVERIFY(mapped);
    const QString source = sourceFile(QStringLiteral("a.txt"), "a");
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ source });
    QVERIFY2(zipper.createZip(), qPrintable(zipper.errorMessage()));
    QVERIFY2(QFileInfo(archive()).size() < 1000, "the old content must be gone");
    QVERIFY(QByteArray(reinterpret_cast<const char*>(mapped), old.size()) == old);
    const QString unzipFailure = unzipTestFailure(archive());
    QVERIFY2(unzipFailure.isEmpty(), qPrintable(unzipFailure));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(archive(), &entries));
    QCOMPARE(entryNames(entries), QStringList { source });
}

void tst_ZelZipper::archiveThatCannotBeCreated()
{
    const QString inMissingDir = path(QStringLiteral("no/such/dir/out.zip"));
    ZelZipper zipper(nullptr);
    zipper.setFileName(inMissingDir);
    zipper.setFiles({ sourceFile(QStringLiteral("a.txt"), "a") });
    QVERIFY(!zipper.createZip());
    // The directories on the way to the archive are not created; the system's own reason appears
    // in the message.
    QCOMPARE(zipper.errorMessage(),
        QStringLiteral("Zipping failed: cannot create the archive %1: No such file or directory")
            .arg(inMissingDir));
    QVERIFY(!QFile::exists(inMissingDir));
}

void tst_ZelZipper::translatedParts_data()
{
    // In the message, <path> stands for the source's path, <archive> for the
    // archive's; the archive "full.zip" is a link to /dev/full.
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("message");
    // The null source makes the test skip setFiles(), which leaves the list empty.
    QTest::addRow("empty list") << QString() << "out.zip"
                                << "[Nothing to do. The filelist is empty]";
    QTest::addRow("unreadable source")
        << "/proc/self/mem"
        << "out.zip"
        << "[Zipping failed: ][cannot read <path>: Input/output error]";
    QTest::addRow("missing source") << "missing"
                                    << "out.zip"
                                    << "[Zipping failed: ][cannot read <path>: No such file or "
                                       "directory]";
    QTest::addRow("archive that cannot be created")
        << "a.txt"
        << "missing/out.zip"
        << "[Zipping failed: ][cannot create the archive <archive>: No such file or directory]";
    // Systems without this device get no such row, so the data set is one row shorter there.
    if (QFile::exists(QStringLiteral("/dev/full")))
        QTest::addRow("full disk") << "a.txt"
                                   << "full.zip"
                                   << "[Zipping failed: ][cannot write the archive <archive>: the "
                                      "disk is full]";
    // The test recognises this row by its message and cancels before the run.
    QTest::addRow("cancelled") << "a.txt"
                               << "out.zip"
                               << "[Zipping cancelled]";
}

void tst_ZelZipper::translatedParts()
{
    QFETCH(QString, source);
    QFETCH(QString, archive);
    QFETCH(QString, message);
    // An absolute source such as /proc/self/mem is used as it stands, since path() takes only
    // relative names.
    const QString sourcePath = QDir::isAbsolutePath(source) ? source : path(source);
    // Rows with this source are about the archive or the cancel, so the source itself must be
    // readable. "missing" is left uncreated.
    if (source == QLatin1String("a.txt"))
        sourceFile(source, "a");
    const QString archivePath = path(archive);
    if (archive == QLatin1String("full.zip"))
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), archivePath));
    MarkingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    ZelZipper zipper(nullptr);
    zipper.setFileName(archivePath);
    if (!source.isEmpty())
        zipper.setFiles({ sourcePath });
    // The cancel has to follow setFiles(), because configuring a run clears an earlier cancel.
    if (message == QLatin1String("[Zipping cancelled]"))
        zipper.cancel();
    zipper.createZip();
    // The message is compared after the translator is gone, so its text must have been translated
    // by now and not when it is read.
    QCoreApplication::removeTranslator(&translator);
    // For the row "missing source", <path> turns into the temporary directory's path followed by
    // "/missing". The brackets stay, and they show which parts were translated separately.
    QCOMPARE(zipper.errorMessage(),
        QString(message)
            .replace(QLatin1String("<path>"), sourcePath)
            .replace(QLatin1String("<archive>"), zipper.fileName()));
}

void tst_ZelZipper::nameThatIsNotUtf8IsPackedByteForByte_data()
{
    QTest::addColumn<int>("workers");
    QTest::addRow("deflated ahead") << 0;
    QTest::addRow("one thread") << 1;
}

// A name in Latin-1 on a UTF-8 system: Qt holds it only one character per
// byte (QString::fromLatin1()), and the entry is named with the same bytes,
// without the UTF-8 flag, as unzip and Python's zipfile read them back.
void tst_ZelZipper::nameThatIsNotUtf8IsPackedByteForByte()
{
    QFETCH(int, workers);
    const QByteArray name = QFile::encodeName(m_dir->path()) + "/caf\xe9 \xfc.txt";
    const int descriptor = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(descriptor >= 0);
    QCOMPARE(::write(descriptor, "latin", 5), ssize_t(5));
    ::close(descriptor);
    const QString path = QString::fromLatin1(name);

    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setWorkerCount(workers);
    zipper.setFiles({ path });
    QVERIFY2(zipper.createZip(), qPrintable(zipper.errorMessage()));

    QProcess unzip;
    unzip.start(QStringLiteral("/usr/bin/unzip"), { QStringLiteral("-Z1"), archive() });
    QVERIFY(unzip.waitForFinished(60000));
    QCOMPARE(unzip.readAllStandardOutput(), name + '\n');
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral("-c"),
            QStringLiteral("import sys, zipfile\n"
                           "entry = zipfile.ZipFile(sys.argv[1]).infolist()[0]\n"
                           "assert entry.flag_bits & 0x800 == 0, 'UTF-8 flag set'\n"
                           "sys.stdout.buffer.write(entry.filename.encode('cp437'))\n"
                           "assert zipfile.ZipFile(sys.argv[1]).read(entry) == b'latin'\n"),
            archive() });
    QVERIFY(python.waitForFinished(60000));
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    QCOMPARE(python.readAllStandardOutput(), name);
}

void tst_ZelZipper::symbolicLinkIsPackedAsTheFileItPointsTo_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("linkToALink");
    QTest::addColumn<int>("workers");
    QTest::addRow("small file, one thread") << 700 << false << 1;
    // A worker count of 0 stands for as many workers as the machine has cores.
    QTest::addRow("small file, as many workers as cores") << 700 << false << 0;
    QTest::addRow("file deflated in blocks") << 3 * 1024 * 1024 + 7 << false << 0;
    QTest::addRow("link to a link") << 700 << true << 0;
}

// The entry is the regular file the link stands for: its type and mode, its
// content and its time. unzip would otherwise make a link named after the
// content, and the file would be lost.
void tst_ZelZipper::symbolicLinkIsPackedAsTheFileItPointsTo()
{
    QFETCH(int, size);
    QFETCH(bool, linkToALink);
    QFETCH(int, workers);
    const QByteArray content = pseudoRandomBytes(size);
    const QString target = path(QStringLiteral("target.bin"));
    QVERIFY(writeFile(target, content, fixedModificationTime(7)));
    QVERIFY(QFile::setPermissions(target,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser
            | QFile::ReadGroup));
    QString link = path(QStringLiteral("link.bin"));
    QVERIFY(QFile::link(target, link));
    if (linkToALink) {
        const QString outer = path(QStringLiteral("outer.bin"));
        QVERIFY(QFile::link(link, outer));
        link = outer;
    }

    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setWorkerCount(workers);
    zipper.setFiles({ link });
    QVERIFY2(zipper.createZip(), qPrintable(zipper.errorMessage()));

    QCOMPARE(zipinfoModes(archive()), QStringList { QStringLiteral("-rw-r-----") });
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(archive(), &entries));
    QCOMPARE(entryNames(entries), QStringList { link });
    QVERIFY2(entries.first().data == content, "the entry must hold the target's content");
    QCOMPARE(entries.first().modified, fixedModificationTime(7));
}

void tst_ZelZipper::timesOutsideTheDosRangeAreClamped_data()
{
    QTest::addColumn<int>("workers");
    QTest::addRow("one thread") << 1;
    QTest::addRow("as many workers as cores") << 0;
}

// A DOS time cannot say 1970 or 2200; QuaZip turns both into the impossible
// 2107-15-31 31:63:62. Every way an entry is written clamps them: small files
// deflated whole, a file deflated in blocks, and a pipe, which the zipper's
// thread streams through QuaZip's own deflate.
void tst_ZelZipper::timesOutsideTheDosRangeAreClamped()
{
    QFETCH(int, workers);
    const QDateTime before1980(QDate(1970, 1, 1), QTime(0, 0));
    const QDateTime after2107(QDate(2200, 1, 1), QTime(0, 0));
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    const timespec epoch[2] = { { 0, 0 }, { 0, 0 } };
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(fifo.path()).constData(), epoch, 0) == 0);
    const QStringList files { path(QStringLiteral("1970.txt")), path(QStringLiteral("2200.txt")),
        path(QStringLiteral("large-1970.bin")), fifo.path() };
    QVERIFY(writeFile(files.at(0), "unix epoch", before1980));
    QVERIFY(writeFile(files.at(1), "far future", after2107));
    QVERIFY(writeFile(files.at(2), pseudoRandomBytes(5 * 1024 * 1024 + 1), before1980));
    QCOMPARE(QFileInfo(files.at(1)).lastModified(), after2107);

    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setWorkerCount(workers);
    zipper.setFiles(files);
    fifo.feedInBackground("through the pipe");
    QVERIFY2(zipper.createZip(), qPrintable(zipper.errorMessage()));

    const QString earliest = QStringLiteral("1980-01-01 00:00");
    const QString latest = QStringLiteral("2107-12-31 23:59");
    QCOMPARE(unzipListedTimes(archive()), QStringList({ earliest, latest, earliest, earliest }));
    const QString earliestSeconds = earliest + QStringLiteral(":00");
    QCOMPARE(pythonEntryTimes(archive()),
        QStringList(
            { earliestSeconds, latest + QStringLiteral(":58"), earliestSeconds, earliestSeconds }));
}

void tst_ZelZipper::readErrorFailsTheRun()
{
    // The kernel refuses to read unmapped memory at offset 0: open succeeds,
    // the first read fails.
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ QStringLiteral("/proc/self/mem") });
    QVERIFY2(!zipper.createZip(), "an entry missing its data must not count as packed");
    QCOMPARE(zipper.errorMessage(),
        QStringLiteral("Zipping failed: cannot read /proc/self/mem: Input/output error"));
}

// The run has measured the large file when it waits for the pipe before it;
// with one thread nothing is read ahead, so the file is read only after it
// has shrunk.
void tst_ZelZipper::fileThatShrinksWhilePackedFailsTheRun()
{
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    const QString large
        = sourceFile(QStringLiteral("large.bin"), pseudoRandomBytes(3 * 1024 * 1024));
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setWorkerCount(1);
    zipper.setFiles({ fifo.path(), large });
    const RunEnds ends(&zipper);
    zipper.start();
    QTRY_VERIFY_WITH_TIMEOUT(zipper.bytesTotal() > 0, 60000);
    QVERIFY(QFile::resize(large, 1024 * 1024));
    fifo.feed("through the pipe");
    QTRY_COMPARE_WITH_TIMEOUT(ends.count(), 1, 60000);
    QCOMPARE(zipper.errorMessage(),
        QStringLiteral("Zipping failed: %1 changed while it was being packed").arg(large));
}

void tst_ZelZipper::fileThatGrowsWhilePackedFailsTheRun_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("workers");
    QTest::addColumn<bool>("missingFileAfter");
    QTest::addRow("small file, deflated ahead") << 700 << 0 << false;
    QTest::addRow("small file, one thread") << 700 << 1 << false;
    QTest::addRow("file deflated in blocks") << 3 * 1024 * 1024 << 1 << false;
    QTest::addRow("deflated ahead, a missing file after it") << 700 << 0 << true;
    QTest::addRow("one thread, a missing file after it") << 700 << 1 << true;
}

// The run has measured the file when it waits for the pipe before it; the
// file grows then. Packed in blocks, its entry would end where the file
// ended before. The change is the first failure in list order, even when
// the writer meets a file it cannot read before the change is found.
void tst_ZelZipper::fileThatGrowsWhilePackedFailsTheRun()
{
    QFETCH(int, size);
    QFETCH(int, workers);
    QFETCH(bool, missingFileAfter);
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    const QString growing = sourceFile(QStringLiteral("growing.bin"), pseudoRandomBytes(size));
    QStringList files({ fifo.path(), growing });
    if (missingFileAfter)
        files.append(path(QStringLiteral("missing.txt")));
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setWorkerCount(workers);
    zipper.setFiles(files);
    const RunEnds ends(&zipper);
    zipper.start();
    QTRY_VERIFY_WITH_TIMEOUT(zipper.bytesTotal() > 0, 60000);
    QFile appended(growing);
    QVERIFY(appended.open(QIODevice::Append));
    QCOMPARE(appended.write(pseudoRandomBytes(4096)), qint64(4096));
    appended.close();
    fifo.feed("through the pipe");
    QTRY_COMPARE_WITH_TIMEOUT(ends.count(), 1, 60000);
    QCOMPARE(zipper.errorMessage(),
        QStringLiteral("Zipping failed: %1 changed while it was being packed").arg(growing));
}

void tst_ZelZipper::devicesAreRefused_data()
{
    QTest::addColumn<bool>("throughALink");
    QTest::addRow("listed as it is") << false;
    QTest::addRow("behind a link") << true;
}

// A device may never end (/dev/zero): it is refused before anything is
// written, not packed until the disk is full.
void tst_ZelZipper::devicesAreRefused()
{
    QFETCH(bool, throughALink);
    if (!QFile::exists(QStringLiteral("/dev/zero")))
        QSKIP("needs /dev/zero");
    QString device = QStringLiteral("/dev/zero");
    if (throughALink) {
        device = path(QStringLiteral("zero"));
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), device));
    }
    const QString before = sourceFile(QStringLiteral("before.txt"), "before");
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ before, device });
    const RunEnds ends(&zipper);
    zipper.start();
    const bool ended = QTest::qWaitFor([&ends] { return ends.count() == 1; }, 20000);
    if (!ended)
        zipper.cancel();
    QVERIFY2(ended, "the device was being packed");
    QCOMPARE(zipper.errorMessage(),
        QStringLiteral("Zipping failed: %1 is a device, not a file").arg(device));
    QVERIFY(!QFile::exists(archive()));
}

// Until a pipe has ended, more may come: what is done never reaches the
// total, neither once the files before it are packed nor once a part of the
// pipe is.
void tst_ZelZipper::pipeIsNeverDoneWhileItYields()
{
    const QString pipe = path(QStringLiteral("pipe"));
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString small = sourceFile(QStringLiteral("small.txt"), "small");
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ small, pipe });
    const RunEnds ends(&zipper);
    const QByteArray first(1024 * 1024 + 1000, 'a');
    std::promise<void> rest;
    // Opening the pipe for writing waits for the run to open it for reading.
    std::thread writer([&pipe, &first, done = rest.get_future()]() mutable {
        const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY);
        if (fd < 0)
            return;
        for (qint64 sent = 0; sent < first.size();) {
            const ssize_t written
                = ::write(fd, first.constData() + sent, size_t(first.size() - sent));
            if (written <= 0)
                break;
            sent += written;
        }
        done.wait();
        if (::write(fd, "end", 3) != 3)
            qWarning("cannot write the end of the pipe");
        ::close(fd);
    });
    // However the test ends, the writer is let go and waited for.
    bool released = false;
    const auto release = [&rest, &released] {
        if (!std::exchange(released, true))
            rest.set_value();
    };
    const std::unique_ptr<std::thread, std::function<void(std::thread*)>> joined(
        &writer, [&release](std::thread* thread) {
            release();
            thread->join();
        });
    zipper.start();
    const auto doneBelowTotal = [&zipper] {
        return QStringLiteral("%1 of %2 done while the pipe is open")
            .arg(zipper.bytesDone())
            .arg(zipper.bytesTotal());
    };
    QTRY_VERIFY_WITH_TIMEOUT(zipper.bytesDone() >= 5, 60000);
    QVERIFY2(zipper.bytesTotal() > zipper.bytesDone(), qPrintable(doneBelowTotal()));
    QTRY_COMPARE_WITH_TIMEOUT(zipper.bytesDone(), qint64(5 + 1024 * 1024), 60000);
    QVERIFY2(zipper.bytesTotal() > zipper.bytesDone(), qPrintable(doneBelowTotal()));
    release();
    QTRY_COMPARE_WITH_TIMEOUT(ends.count(), 1, 60000);
    QVERIFY2(zipper.errorMessage().isEmpty(), qPrintable(zipper.errorMessage()));
    QCOMPARE(zipper.bytesDone(), qint64(5 + first.size() + 3));
    QCOMPARE(zipper.bytesTotal(), zipper.bytesDone());
}

void tst_ZelZipper::fullDiskFailsTheRun_data()
{
    QTest::addColumn<int>("sourceSize");
    // Pseudo-random data hardly shrinks under deflate, so about 3 MiB have to be written while the
    // entry is still open. The 100 bytes of the next row are few enough to fail only when it is
    // closed.
    QTest::addRow("while writing an entry") << 3 * 1024 * 1024;
    QTest::addRow("while closing an entry") << 100;
}

void tst_ZelZipper::fullDiskFailsTheRun()
{
    QFETCH(int, sourceSize);
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("needs /dev/full");
    const QString fullArchive = path(QStringLiteral("full.zip"));
    // /dev/full refuses each write for lack of space. The link's name already ends in ".zip", so
    // the zipper opens exactly this path.
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), fullArchive));
    const QString source = sourceFile(QStringLiteral("data.bin"), pseudoRandomBytes(sourceSize));

    ZelZipper zipper(nullptr);
    zipper.setFileName(fullArchive);
    zipper.setFiles({ source });
    QVERIFY2(!zipper.createZip(), "an archive that never reached the disk must not count");
    QCOMPARE(zipper.errorMessage(),
        QStringLiteral("Zipping failed: cannot write the archive %1: the disk is full")
            .arg(fullArchive));

    // The same zipper packs the next archive as if nothing had happened.
    zipper.setFileName(archive());
    zipper.setFiles({ source });
    QVERIFY2(zipper.createZip(), qPrintable(zipper.errorMessage()));
    const QString unzipFailure = unzipTestFailure(archive());
    QVERIFY2(unzipFailure.isEmpty(), qPrintable(unzipFailure));
}

namespace {

// Caps the size of every file this process writes, as a disk that fills in
// the middle of a write does: the system writes up to the cap, then refuses.
class FileSizeCap
{
public:
    // The signal is ignored before the limit is set: by default SIGXFSZ ends the process, while an
    // ignored one lets the write fail with an error. Limit and signal handling apply to the whole
    // process, so writes from other threads are capped too.
    explicit FileSizeCap(rlim_t bytes)
        : m_previousSignal(std::signal(SIGXFSZ, SIG_IGN))
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        // Only the soft limit is lowered. The hard one stays, since an unprivileged process could
        // not raise it again afterwards.
        const rlimit cap { bytes, m_previous.rlim_max };
        setrlimit(RLIMIT_FSIZE, &cap);
    }
    ~FileSizeCap()
    {
        // Undone in reverse order: while the cap is still in force, the signal has to stay
        // ignored.
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousSignal);
    }

private:
    rlimit m_previous {};
    void (*m_previousSignal)(int);
};

} // namespace

// The archive's writes are a mebibyte each, so the cap cuts one short
// rather than refusing it whole; the text still says why.
void tst_ZelZipper::writeCutShortSaysWhy()
{
    const QString source
        = sourceFile(QStringLiteral("data.bin"), pseudoRandomBytes(3 * 1024 * 1024));
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ source });
    // Declared outside the block, because the checks must wait until the cap is lifted; test
    // output that goes to a file would be capped as well.
    bool created = true;
    {
        // The cap is 262244 bytes, about a quarter of the first write of 1048576 bytes, so that
        // write is cut in its middle.
        const FileSizeCap cap(256 * 1024 + 100);
        created = zipper.createZip();
    }
    QVERIFY2(!created, "a truncated archive must not count");
    // A write that is cut short reports just the number of bytes that went out. The error with
    // this text comes from a write that begins at the cap.
    QCOMPARE(zipper.errorMessage(),
        QStringLiteral("Zipping failed: cannot write the archive %1: File too large")
            .arg(archive()));
}

// Only the end records need Zip64 here: every local header stays plain,
// with its real sizes, as 7-Zip checks it against the central directory.
void tst_ZelZipper::moreThan65535EntriesUseZip64()
{
    const int count = 100000;
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("many")));
    QStringList files;
    for (int i = 0; i < count; ++i) {
        const QString file = path(QStringLiteral("many/%1").arg(i));
        QVERIFY(writeFile(file, QByteArray::number(i)));
        files.append(file);
    }
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles(files);
    QVERIFY2(zipper.createZip(), qPrintable(zipper.errorMessage()));

    const QString readerFailure = readersFailure(archive());
    QVERIFY2(readerFailure.isEmpty(), qPrintable(readerFailure));
    QVERIFY(hasZip64Record(archive()));
    QCOMPARE(centralDirectoryNames(archive()), files);
}

void tst_ZelZipper::runsOnItsThread()
{
    const QString source = sourceFile(QStringLiteral("a.txt"), "a");
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ source });
    const RunEnds ends(&zipper);
    zipper.start();
    QTRY_COMPARE_WITH_TIMEOUT(ends.count(), 1, 10000);
    QVERIFY2(zipper.errorMessage().isEmpty(), qPrintable(zipper.errorMessage()));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(archive(), &entries));
    QCOMPARE(entryNames(entries), QStringList { source });
}

void tst_ZelZipper::configurationDuringRunIsRefused()
{
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    const QString other = sourceFile(QStringLiteral("other.txt"), "other");
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ fifo.path() });
    const RunEnds ends(&zipper);
    zipper.start();

    // The run is waiting for the pipe's writer, so it is surely in flight.
    for (const char* operation : { "setFileName", "setFiles", "addFile", "addFiles", "createZip" })
        QTest::ignoreMessage(QtWarningMsg,
            qPrintable(QStringLiteral("ZelZipper::%1: refused while packing")
                           .arg(QLatin1String(operation))));
    zipper.setFileName(path(QStringLiteral("other")));
    zipper.setFiles({ other });
    zipper.addFile(other);
    zipper.addFiles({ other });
    // This call comes from the test's thread while the zipper's own thread is packing; it must
    // return at once and not wait for the pipe.
    QVERIFY(!zipper.createZip());
    // Read during the run: the refused name must not even be remembered for later.
    QCOMPARE(zipper.fileName(), archive());

    // Gives the waiting run its data, so that it can finish with the configuration it started
    // with.
    fifo.feed("through the pipe");
    QTRY_COMPARE_WITH_TIMEOUT(ends.count(), 1, 10000);
    QVERIFY2(zipper.errorMessage().isEmpty(), qPrintable(zipper.errorMessage()));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(archive(), &entries));
    QCOMPARE(entryNames(entries), QStringList { fifo.path() });
    QCOMPARE(entries.first().data, QByteArray("through the pipe"));
    // The refused name "other" would have become "other.zip".
    QVERIFY(!QFile::exists(path(QStringLiteral("other.zip"))));
}

void tst_ZelZipper::destructionWaitsForRunningJob()
{
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    auto zipper = std::make_unique<ZelZipper>(nullptr);
    zipper->setFileName(archive());
    zipper->setFiles({ fifo.path() });
    zipper->start();
    // Fed from the background because the destructor below blocks this thread until the run is
    // over.
    fifo.feedInBackground("fed while the zipper is destroyed");
    // Destroying a QThread that still runs is a fatal error in Qt, so the zipper's destructor has
    // to wait for the job first.
    zipper.reset();

    const QString unzipFailure = unzipTestFailure(archive());
    QVERIFY2(unzipFailure.isEmpty(), qPrintable(unzipFailure));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(archive(), &entries));
    QCOMPARE(entries.size(), 1);
    // The full content shows that the destructor lets the job finish instead of cancelling it.
    QCOMPARE(entries.first().data, QByteArray("fed while the zipper is destroyed"));
}

void tst_ZelZipper::cancelAroundARun_data()
{
    QTest::addColumn<bool>("beforeTheRun");
    QTest::addRow("before the run starts") << true;
    QTest::addRow("after the run ended") << false;
}

// A cancel that crosses the start or the end of a run still ends it
// cancelled, without an archive; configuring the next run clears it.
void tst_ZelZipper::cancelAroundARun()
{
    QFETCH(bool, beforeTheRun);
    const QString source = sourceFile(QStringLiteral("a.txt"), "a");
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ source });
    if (beforeTheRun) {
        // Comes after setFiles(), which would clear it; the cancel stays in force until the run
        // looks at it.
        zipper.cancel();
        QVERIFY(!zipper.createZip());
    } else {
        QVERIFY2(zipper.createZip(), qPrintable(zipper.errorMessage()));
        QVERIFY(QFile::exists(archive()));
        // The run has succeeded and its archive exists, yet this late cancel still removes the
        // file and sets the message.
        zipper.cancel();
    }
    QCOMPARE(zipper.errorMessage(), QStringLiteral("Zipping cancelled"));
    QVERIFY(!QFile::exists(archive()));

    // Filling the list does two things here: it replaces the one used up and lifts the cancel.
    zipper.setFiles({ source });
    QVERIFY2(zipper.createZip(), qPrintable(zipper.errorMessage()));
    QVERIFY(QFile::exists(archive()));
    // The source holds the single byte "a". Both counters start afresh with the run, so nothing is
    // added from the one before.
    QCOMPARE(zipper.bytesDone(), qint64(1));
    QCOMPARE(zipper.bytesTotal(), qint64(1));
}

// The zipper's thread streams a pipe in chunks; the feeder goes on writing
// until the pipe is closed, so the run ends only if the cancel ends it.
void tst_ZelZipper::cancelStopsAStreamAtItsNextChunk()
{
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    ZelZipper zipper(nullptr);
    zipper.setFileName(archive());
    zipper.setFiles({ fifo.path() });
    const RunEnds ends(&zipper);
    zipper.start();
    std::thread feeder([&fifo] {
        QFile pipe(fifo.path());
        if (!pipe.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return;
        const QByteArray chunk(64 * 1024, 'p');
        while (pipe.write(chunk) == chunk.size()) { }
    });
    QTRY_VERIFY_WITH_TIMEOUT(zipper.bytesDone() > 0, 60000);
    zipper.cancel();
    QTRY_COMPARE_WITH_TIMEOUT(ends.count(), 1, 60000);
    feeder.join();
    QCOMPARE(zipper.errorMessage(), QStringLiteral("Zipping cancelled"));
    QVERIFY(!QFile::exists(archive()));
}

// Creates a QCoreApplication without a GUI, which the installed translator and the waiting QTRY
// checks need. The moc output is included below because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(tst_ZelZipper)
#include "tst_zelzipper.moc"
