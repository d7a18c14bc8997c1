#include "archivecheck.h"

#include <messagecapture.h>
#include <zelbuild.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace ZelNameSpace::Internal;

namespace {

// Finished events are compared with this text as a whole, query included, so a URL changed on its
// way through ZelBuild would show.
const QString BuildUrl = QStringLiteral("https://build.example.com/compile?target=1");

// Every signal of one ZelBuild, in the order they arrived, as
// "finished <url> <path>" or "failed <message>".
class SignalLog : public QObject
{
public:
    // The log is the context object of both connections and keeps its own copies of the texts, so
    // it can still be read after the ZelBuild has been deleted.
    explicit SignalLog(ZelBuild* build)
    {
        connect(build, &ZelBuild::processFinished, this,
            [this](const QString& url, const QString& path) {
                m_events.append(QStringLiteral("finished ") + url + QLatin1Char(' ') + path);
            });
        connect(build, &ZelBuild::processFailed, this, [this](const QString& message) {
            m_events.append(QStringLiteral("failed ") + message);
        });
    }

    QStringList events() const { return m_events; }

private:
    QStringList m_events;
};

// A cancelled run is reported through processFailed with this message; it has no signal of its
// own.
const QString CancelledEvent = QStringLiteral("failed Zipping cancelled");

QString finishedEvent(const QString& path)
{
    return QStringLiteral("finished ") + BuildUrl + QLatin1Char(' ') + path;
}

// The test environment switches the library's trace off, and its rule wins
// over those a test sets; a category filter still turns the trace on.
QLoggingCategory::CategoryFilter defaultCategoryFilter = nullptr;

// installFilter() runs the new filter over every category before it returns
// the default one; until then, categories keep the state they have.
void enableLibraryTrace(QLoggingCategory* category)
{
    // Later categories get the default rules first, so that only the one category below differs
    // from a normal test run.
    if (defaultCategoryFilter)
        defaultCategoryFilter(category);
    // This has to follow the default filter, which would otherwise switch the trace off again.
    if (qstrcmp(category->categoryName(), "zelapi") == 0)
        category->setEnabled(QtDebugMsg, true);
}

} // namespace

// ZelBuild as a host uses it: archive path rules, one signal per run in call
// order, queued runs and destruction while packing.
class tst_ZelBuild : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and before each data row, so rows do not see
    // each other's archives.
    void init();

    void metaObject();
    void archivePathRules_data();
    void archivePathRules();
    void emptyFileListFails();
    void archivePathInListIsLeftOut();
    void sendingFilesTrace();
    void twoRunsInARow();
    void startProcessDuringRunIsQueued();
    void destructionDuringRunWaitsForTheZipper();
    void deletedByReceiverOfItsSignal();

    void cancelEndsALargeRunAtTheNextBlock_data();
    void cancelEndsALargeRunAtTheNextBlock();
    void cancelEndsTheQueuedRunsButNotLaterOnes();
    void cancelAfterTheRunEndedStillCancelsIt();
    void cancelWithoutARunDoesNothing();
    void cancelFromAHandlerOfTheEndedRun_data();
    void cancelFromAHandlerOfTheEndedRun();
    void linksMustStayInsideTheProject_data();
    void linksMustStayInsideTheProject();
    void progressGrowsToTheTotal();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    // Creates a small file in the test's directory and returns its full path, which is also the
    // entry name expected in the archive.
    QString sourceFile(const QString& name);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_ZelBuild::init()
{
    // The new directory is made before the old one is deleted with its contents, so the two never
    // share a path.
    m_dir.reset(new QTemporaryDir);
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
}

// The file's content is its own name. A failed write only warns, because QVERIFY returns without a
// value and cannot be used in a function that returns one; the test then fails on the missing
// file.
QString tst_ZelBuild::sourceFile(const QString& name)
{
    const QString filePath = path(name);
    if (!writeFile(filePath, name.toUtf8()))
        qWarning("cannot write %s", qPrintable(filePath));
    return filePath;
}

// Pins what string-based connections and other users of the meta-object rely on: method order,
// normalized signatures and parameter names. Renaming a parameter or adding a signal, slot or
// invokable method to ZelBuild makes this fail.
void tst_ZelBuild::metaObject()
{
    const QMetaObject& meta = ZelBuild::staticMetaObject;
    QCOMPARE(QLatin1String(meta.className()), QLatin1String("ZelNameSpace::Internal::ZelBuild"));
    // methodOffset() skips the methods inherited from QObject, so 4 counts ZelBuild's own: three
    // signals, then one slot. The moc lists signals before slots, which is why the slot has the
    // last index.
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 4);
    const QMetaMethod finished = meta.method(meta.methodOffset());
    const QMetaMethod failed = meta.method(meta.methodOffset() + 1);
    const QMetaMethod progress = meta.method(meta.methodOffset() + 2);
    const QMetaMethod zipping = meta.method(meta.methodOffset() + 3);
    QCOMPARE(finished.methodSignature(), QByteArray("processFinished(QString,QString)"));
    QCOMPARE(finished.parameterNames(), QList<QByteArray>({ "buildUrl", "zipFileName" }));
    QCOMPARE(failed.methodSignature(), QByteArray("processFailed(QString)"));
    QCOMPARE(failed.parameterNames(), QList<QByteArray>({ "eMsg" }));
    // qlonglong and the qint64 used by the receivers below are both long long, so the connections
    // by function pointer fit this signature.
    QCOMPARE(progress.methodSignature(), QByteArray("progress(qlonglong,qlonglong)"));
    QCOMPARE(progress.parameterNames(), QList<QByteArray>({ "bytesDone", "bytesTotal" }));
    QCOMPARE(progress.methodType(), QMetaMethod::Signal);
    QCOMPARE(zipping.methodSignature(), QByteArray("zippingFinished()"));
    QCOMPARE(zipping.methodType(), QMetaMethod::Slot);
    QCOMPARE(zipping.access(), QMetaMethod::Private);
}

void tst_ZelBuild::archivePathRules_data()
{
    // "<dir>" stands for the test's temporary directory, "<dir-rel>" for the
    // same without its leading "/": with an empty project path the archive
    // lands at "/" followed by the name, which then is inside the directory.
    QTest::addColumn<QString>("projectPath");
    QTest::addColumn<QString>("projectName");
    QTest::addColumn<QString>("archive");
    QTest::addRow("name without suffix") << "<dir>"
                                         << "project"
                                         << "<dir>/project.zip";
    // The suffix is recognised whatever its case: "project.ZIP" neither gets a second ".zip" nor
    // is turned into lower case.
    QTest::addRow("suffix in capitals kept") << "<dir>"
                                             << "project.ZIP"
                                             << "<dir>/project.ZIP";
    // The separator is added without a look at the end of the project path. The signal must carry
    // the doubled slash as it is, although the file system takes both spellings for the same file.
    QTest::addRow("trailing slash doubles the separator") << "<dir>/"
                                                          << "project"
                                                          << "<dir>//project.zip";
    QTest::addRow("empty project path starts at the root") << ""
                                                           << "<dir-rel>/project"
                                                           << "<dir>/project.zip";
}

void tst_ZelBuild::archivePathRules()
{
    QFETCH(QString, projectPath);
    QFETCH(QString, projectName);
    QFETCH(QString, archive);
    // With the directory /tmp/t, "<dir-rel>/project" becomes "tmp/t/project"; an empty project
    // path then gives "/tmp/t/project.zip". The text is taken by value because replace() changes
    // it in place.
    const auto inTestDir = [this](QString text) {
        return text.replace(QLatin1String("<dir-rel>"), m_dir->path().mid(1))
            .replace(QLatin1String("<dir>"), m_dir->path());
    };
    const QString source = sourceFile(QStringLiteral("main.cpp"));
    ZelBuild build(BuildUrl, nullptr);
    SignalLog log(&build);
    build.startProcess(inTestDir(projectPath), inTestDir(projectName), { source });
    // Waiting for the count first and comparing the whole list afterwards makes a wrong event show
    // up with its text instead of as a time-out.
    QTRY_COMPARE(log.events().size(), 1);
    QCOMPARE(log.events(), QStringList { finishedEvent(inTestDir(archive)) });
    // The helper's text is empty when the archive passes and otherwise becomes the failure
    // message.
    const QString unzipFailure = unzipTestFailure(inTestDir(archive));
    QVERIFY2(unzipFailure.isEmpty(), qPrintable(unzipFailure));
}

void tst_ZelBuild::emptyFileListFails()
{
    ZelBuild build(BuildUrl, nullptr);
    QSignalSpy failed(&build, &ZelBuild::processFailed);
    QSignalSpy finished(&build, &ZelBuild::processFinished);
    build.startProcess(m_dir->path(), QStringLiteral("project"), {});
    // wait() counts only signals that arrive after it is called. The failure must therefore come
    // through the event loop; emitted from within startProcess(), it would make this time out.
    QVERIFY(failed.wait());
    QCOMPARE(
        failed.first().first().toString(), QStringLiteral("Nothing to do. The filelist is empty"));
    QCOMPARE(finished.count(), 0);
    // A run with nothing to pack must not leave an empty archive behind.
    QVERIFY(!QFile::exists(path(QStringLiteral("project.zip"))));
}

// The list names the archive that the run itself is about to write. It has to be skipped without
// failing the run, or the archive would be asked to contain itself.
void tst_ZelBuild::archivePathInListIsLeftOut()
{
    const QString archive = path(QStringLiteral("project.zip"));
    const QString source = sourceFile(QStringLiteral("main.cpp"));
    ZelBuild build(BuildUrl, nullptr);
    QSignalSpy finished(&build, &ZelBuild::processFinished);
    build.startProcess(m_dir->path(), QStringLiteral("project"), { archive, source });
    QVERIFY(finished.wait());
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(archive, &entries));
    // Entries carry the full path as it was passed in, not just the file name.
    QCOMPARE(entryNames(entries), QStringList { source });
}

void tst_ZelBuild::sendingFilesTrace()
{
    const QString source = sourceFile(QStringLiteral("main.cpp"));
    // The filter has to be in place before startProcess(), or the trace line would be dropped
    // before the capture sees it.
    defaultCategoryFilter = QLoggingCategory::installFilter(enableLibraryTrace);
    MessageCapture capture;
    ZelBuild build(BuildUrl, nullptr);
    QSignalSpy finished(&build, &ZelBuild::processFinished);
    build.startProcess(m_dir->path(), QStringLiteral("project"), { source });
    QVERIFY(finished.wait());
    QLoggingCategory::installFilter(defaultCategoryFilter);
    // QDebug prints a string list in brackets with each item in quotes, so one file gives
    // ("/tmp/t/main.cpp") after the prefix.
    const QString expected = QStringLiteral("sending files: (\"") + source + QStringLiteral("\")");
    QVERIFY2(capture.messages().contains(expected), qPrintable(capture.joined()));
}

// One object can be used again after a run has ended. The second run starts only once the first is
// reported, so nothing is queued here.
void tst_ZelBuild::twoRunsInARow()
{
    const QString first = sourceFile(QStringLiteral("first.cpp"));
    const QString second = sourceFile(QStringLiteral("second.cpp"));
    ZelBuild build(BuildUrl, nullptr);
    SignalLog log(&build);
    build.startProcess(m_dir->path(), QStringLiteral("one"), { first });
    QTRY_COMPARE(log.events().size(), 1);
    build.startProcess(m_dir->path(), QStringLiteral("two"), { second });
    QTRY_COMPARE(log.events().size(), 2);

    QCOMPARE(log.events(),
        QStringList({ finishedEvent(path(QStringLiteral("one.zip"))),
            finishedEvent(path(QStringLiteral("two.zip"))) }));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(path(QStringLiteral("two.zip")), &entries));
    // Only the second file may be in here: the file list of the first run must not carry over.
    QCOMPARE(entryNames(entries), QStringList { second });
}

void tst_ZelBuild::startProcessDuringRunIsQueued()
{
    // Opening a pipe for reading blocks until somebody opens it for writing, so the first run
    // stays in progress until feed() is called.
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    const QString later = sourceFile(QStringLiteral("later.cpp"));
    ZelBuild build(BuildUrl, nullptr);
    SignalLog log(&build);
    build.startProcess(m_dir->path(), QStringLiteral("one"), { fifo.path() });
    // The empty list takes its turn like any other run: its failure must come after the first
    // run's success, and it must not stop the third run.
    build.startProcess(m_dir->path(), QStringLiteral("two"), {});
    build.startProcess(m_dir->path(), QStringLiteral("three"), { later });
    // The first run still waits for its pipe: nothing of the others happened.
    QCOMPARE(log.events(), QStringList());
    QVERIFY(!QFile::exists(path(QStringLiteral("three.zip"))));

    // From here on the first run can end, and each end starts the next run in the queue.
    fifo.feed("first run's data");
    QTRY_COMPARE(log.events().size(), 3);
    QCOMPARE(log.events(),
        QStringList({ finishedEvent(path(QStringLiteral("one.zip"))),
            QStringLiteral("failed Nothing to do. The filelist is empty"),
            finishedEvent(path(QStringLiteral("three.zip"))) }));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(path(QStringLiteral("one.zip")), &entries));
    // A pipe is packed like a file, under its own path and with everything read from it until the
    // writer closed it.
    QCOMPARE(entryNames(entries), QStringList { fifo.path() });
    QCOMPARE(entries.first().data, QByteArray("first run's data"));
    QVERIFY(readArchive(path(QStringLiteral("three.zip")), &entries));
    QCOMPARE(entryNames(entries), QStringList { later });
}

void tst_ZelBuild::destructionDuringRunWaitsForTheZipper()
{
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    auto build = std::make_unique<ZelBuild>(BuildUrl, nullptr);
    int signalCount = 0;
    // Both signals pass arguments that this lambda leaves out, which Qt allows, so one counter
    // serves them both.
    const auto count = [&signalCount] { ++signalCount; };
    connect(build.get(), &ZelBuild::processFinished, this, count);
    connect(build.get(), &ZelBuild::processFailed, this, count);
    build->startProcess(m_dir->path(), QStringLiteral("one"), { fifo.path() });
    build->startProcess(m_dir->path(), QStringLiteral("two"), { sourceFile("a.cpp") });
    // The feeding has to be under way before reset(): the destructor blocks this thread until the
    // zipper is done, and feeding afterwards would never be reached.
    fifo.feedInBackground("fed during destruction");
    build.reset();

    // The running job ended before the object went; the queued one is dropped.
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(path(QStringLiteral("one.zip")), &entries));
    QCOMPARE(entries.first().data, QByteArray("fed during destruction"));
    // Gives anything still queued for this thread the chance to arrive, so that a count of zero
    // means more than "not yet".
    QCoreApplication::processEvents();
    QCOMPARE(signalCount, 0);
    QVERIFY(!QFile::exists(path(QStringLiteral("two.zip"))));
}

// The receiver deletes the sender while the signal is still being emitted. After the emit ZelBuild
// must not touch its members or start the next queued run.
void tst_ZelBuild::deletedByReceiverOfItsSignal()
{
    QPointer<ZelBuild> build = new ZelBuild(BuildUrl, nullptr);
    // Sender and receiver live in the same thread, so this runs inside the emit. The QPointer
    // turns null with the delete, which is what the wait below looks for.
    connect(build, &ZelBuild::processFinished, this, [&build] { delete build; });
    build->startProcess(m_dir->path(), QStringLiteral("one"), { sourceFile("a.cpp") });
    build->startProcess(m_dir->path(), QStringLiteral("two"), { sourceFile("b.cpp") });
    QTRY_VERIFY(build.isNull());
    QVERIFY(QFile::exists(path(QStringLiteral("one.zip"))));
    QVERIFY(!QFile::exists(path(QStringLiteral("two.zip"))));
}

void tst_ZelBuild::cancelEndsALargeRunAtTheNextBlock_data()
{
    QTest::addColumn<bool>("destroyAtOnce");
    QTest::addRow("then waiting for the signal") << false;
    QTest::addRow("then destroying it within the progress signal") << true;
}

// 600 MB take seconds to pack; the cancel comes with the first progress
// report. A pipe listed after the large file tells whether the run went on:
// nobody reads what is fed into it unless the zipper reaches it.
void tst_ZelBuild::cancelEndsALargeRunAtTheNextBlock()
{
    QFETCH(bool, destroyAtOnce);
    const QString large = path(QStringLiteral("large.txt"));
    QVERIFY(writeLargeTextFile(large, 600));
    // Nothing else opens this pipe for reading, so what is fed into it stays unread unless the run
    // gets past the large file.
    FifoSource rest(path(QStringLiteral("rest")));
    QVERIFY(rest.isValid());
    rest.feedInBackground("the rest of the run");

    QPointer<ZelBuild> build = new ZelBuild(BuildUrl, nullptr);
    SignalLog log(build);
    QList<QPair<qint64, qint64>> reports;
    connect(build, &ZelBuild::progress, this, [&](qint64 done, qint64 total) {
        reports.append({ done, total });
        // A report of zero bytes may come before any data is packed; cancelling then would not
        // show that a file is given up half-way.
        if (done == 0)
            return;
        build->cancel();
        // Deletes the object from within its own progress signal, right after the cancel, so the
        // run has to wind down in the destructor and no end signal may follow.
        if (destroyAtOnce)
            delete build;
    });
    build->startProcess(m_dir->path(), QStringLiteral("project"), { large, rest.path() });
    QTRY_VERIFY_WITH_TIMEOUT(!reports.isEmpty() && reports.last().first > 0, 60000);
    if (destroyAtOnce) {
        QVERIFY(build.isNull());
        QCoreApplication::processEvents();
        QCOMPARE(log.events(), QStringList());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(log.events().size(), 1, 60000);
        QCOMPARE(log.events(), QStringList { CancelledEvent });
        delete build;
    }
    // Guards the test itself: had the large file been packed completely before the cancel, the
    // checks after this would say nothing about stopping in the middle of it.
    QVERIFY2(reports.last().first < reports.last().second, "the cancel came after the whole file");
    QVERIFY(!QFile::exists(path(QStringLiteral("project.zip"))));
    // Getting the whole text back shows that the zipper never read from the pipe.
    QCOMPARE(rest.takeUnread(), QByteArray("the rest of the run"));
}

// A cancel covers what has been started up to that moment, the running job and the queued one, and
// each of them still gets its own signal. The run started after it must go through as usual.
void tst_ZelBuild::cancelEndsTheQueuedRunsButNotLaterOnes()
{
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    ZelBuild build(BuildUrl, nullptr);
    SignalLog log(&build);
    fifo.feedInBackground("fed after the cancel");
    build.startProcess(m_dir->path(), QStringLiteral("one"), { fifo.path() });
    build.startProcess(m_dir->path(), QStringLiteral("two"), { sourceFile("a.cpp") });
    // The first run cannot end before its pipe is fed: the cancel reaches it
    // in flight, before it opens the pipe or while it waits for it.
    build.cancel();
    build.startProcess(m_dir->path(), QStringLiteral("three"), { sourceFile("b.cpp") });
    QTRY_COMPARE(log.events().size(), 3);
    // Whether the cancelled run got as far as reading the pipe depends on timing, so the text that
    // is left over is taken out but not compared.
    fifo.takeUnread();
    QCOMPARE(log.events(),
        QStringList(
            { CancelledEvent, CancelledEvent, finishedEvent(path(QStringLiteral("three.zip"))) }));
    QVERIFY(!QFile::exists(path(QStringLiteral("one.zip"))));
    QVERIFY(!QFile::exists(path(QStringLiteral("two.zip"))));
    QList<ArchiveEntry> entries;
    QVERIFY(readArchive(path(QStringLiteral("three.zip")), &entries));
    QCOMPARE(entryNames(entries), QStringList { path(QStringLiteral("b.cpp")) });
}

// The zipper's thread has ended, its end not yet delivered: a host that
// cancels then must not get the archive all the same.
void tst_ZelBuild::cancelAfterTheRunEndedStillCancelsIt()
{
    ZelBuild build(BuildUrl, nullptr);
    SignalLog log(&build);
    build.startProcess(m_dir->path(), QStringLiteral("one"), { sourceFile("a.cpp") });
    // Relies on the zipper's thread being a child object of ZelBuild; with another owner this
    // would find nothing.
    QThread* zipper = build.findChild<QThread*>();
    QVERIFY(zipper);
    // wait() blocks without running the event loop, so the thread is over while the notice of its
    // end still sits in the queue.
    QVERIFY(zipper->wait(60000));
    // The archive is already complete at this point, so the cancel has to remove a finished file,
    // not just stop the writing.
    QVERIFY(QFile::exists(path(QStringLiteral("one.zip"))));
    build.cancel();
    QTRY_COMPARE(log.events().size(), 1);
    QCOMPARE(log.events(), QStringList { CancelledEvent });
    QVERIFY(!QFile::exists(path(QStringLiteral("one.zip"))));
}

void tst_ZelBuild::cancelWithoutARunDoesNothing()
{
    ZelBuild build(BuildUrl, nullptr);
    SignalLog log(&build);
    // A cancel while idle must not be remembered and applied to the run that follows.
    build.cancel();
    build.startProcess(m_dir->path(), QStringLiteral("one"), { sourceFile("a.cpp") });
    QTRY_COMPARE(log.events().size(), 1);
    // The run has been reported by now, so this must neither send a second event nor delete the
    // archive.
    build.cancel();
    QCoreApplication::processEvents();
    QCOMPARE(log.events(), QStringList { finishedEvent(path(QStringLiteral("one.zip"))) });
    QVERIFY(QFile::exists(path(QStringLiteral("one.zip"))));
}

void tst_ZelBuild::cancelFromAHandlerOfTheEndedRun_data()
{
    QTest::addColumn<bool>("firstSucceeds");
    QTest::addColumn<int>("queued");
    QTest::addRow("processFinished, one run queued") << true << 1;
    QTest::addRow("processFinished, two runs queued") << true << 2;
    QTest::addRow("processFailed, one run queued") << false << 1;
    QTest::addRow("processFailed, two runs queued") << false << 2;
}

// A run that has reported its end is over: a cancel from its handler ends
// only the runs queued behind it, and a run started after the cancel goes on.
void tst_ZelBuild::cancelFromAHandlerOfTheEndedRun()
{
    QFETCH(bool, firstSucceeds);
    QFETCH(int, queued);
    ZelBuild build(BuildUrl, nullptr);
    SignalLog log(&build);
    bool handled = false;
    const auto cancelOnce = [&] {
        if (std::exchange(handled, true))
            return;
        build.cancel();
        build.startProcess(m_dir->path(), QStringLiteral("later"), { sourceFile("later.cpp") });
    };
    connect(&build, &ZelBuild::processFinished, this, cancelOnce);
    connect(&build, &ZelBuild::processFailed, this, cancelOnce);
    const QString first
        = firstSucceeds ? sourceFile("first.cpp") : path(QStringLiteral("missing.cpp"));
    build.startProcess(m_dir->path(), QStringLiteral("first"), { first });
    for (int i = 0; i < queued; ++i)
        build.startProcess(
            m_dir->path(), QStringLiteral("queued%1").arg(i), { sourceFile("a.cpp") });
    QTRY_COMPARE(log.events().size(), queued + 2);

    QStringList expected;
    expected << (firstSucceeds ? finishedEvent(path(QStringLiteral("first.zip")))
                               : log.events().constFirst());
    for (int i = 0; i < queued; ++i) {
        expected << CancelledEvent;
        QVERIFY(!QFile::exists(path(QStringLiteral("queued%1.zip").arg(i))));
    }
    expected << finishedEvent(path(QStringLiteral("later.zip")));
    QCOMPARE(log.events(), expected);
    if (firstSucceeds) {
        QList<ArchiveEntry> entries;
        QVERIFY(readArchive(path(QStringLiteral("first.zip")), &entries));
        QCOMPARE(entryNames(entries), QStringList { first });
    } else {
        QVERIFY2(log.events().constFirst().contains(QLatin1String("missing.cpp")),
            qPrintable(log.events().constFirst()));
    }
}

void tst_ZelBuild::linksMustStayInsideTheProject_data()
{
    // Each link, as "name -> target" below the project folder, in the order
    // they are made; the last one's path is packed. The secret lies beside
    // the project folder, as a key under the user's home would.
    // With archiveElsewhere the archive goes to a scratch folder and the
    // project folder is named with setProjectFolder().
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QString>("packed");
    QTest::addColumn<QString>("leadsTo");
    QTest::addColumn<bool>("archiveElsewhere");
    const QStringList toReal { QStringLiteral("link -> real.txt") };
    const QStringList toSecret { QStringLiteral("link -> %1") };
    const QString link = QStringLiteral("link");
    const QString secret = QStringLiteral("secret.txt");
    QTest::addRow("to a file inside") << toReal << link << QString() << false;
    QTest::addRow("a chain that stays inside")
        << QStringList { QStringLiteral("inner -> real.txt"), QStringLiteral("outer -> inner") }
        << QStringLiteral("outer") << QString() << false;
    QTest::addRow("to a file outside") << toSecret << link << secret << false;
    QTest::addRow("relative, out through ..")
        << QStringList { QStringLiteral("link -> ../secret.txt") } << link << secret << false;
    QTest::addRow("a chain that leads out")
        << QStringList { QStringLiteral("inner -> %1"), QStringLiteral("outer -> inner") }
        << QStringLiteral("outer") << secret << false;
    QTest::addRow("a file in a linked folder outside")
        << QStringList { QStringLiteral("folder -> ..") } << QStringLiteral("folder/secret.txt")
        << secret << false;
    QTest::addRow("archive elsewhere, to a file inside") << toReal << link << QString() << true;
    QTest::addRow("archive elsewhere, to a file outside") << toSecret << link << secret << true;
}

// A link in the project to a file out of it (a key under the user's home)
// must not be packed as that file.
void tst_ZelBuild::linksMustStayInsideTheProject()
{
    QFETCH(QStringList, links);
    QFETCH(QString, packed);
    QFETCH(QString, leadsTo);
    QFETCH(bool, archiveElsewhere);
    const QString secret = sourceFile(QStringLiteral("secret.txt"));
    const QString project = path(QStringLiteral("project"));
    QVERIFY(writeFile(project + QStringLiteral("/real.txt"), "inside"));
    for (const QString& link : qAsConst(links)) {
        const QStringList parts = link.arg(secret).split(QStringLiteral(" -> "));
        QVERIFY(QFile::link(parts.at(1), project + QLatin1Char('/') + parts.at(0)));
    }
    const QString listed = project + QLatin1Char('/') + packed;
    const QString archiveFolder = archiveElsewhere ? path(QStringLiteral("scratch")) : project;
    QVERIFY(QDir().mkpath(archiveFolder));
    ZelBuild build(BuildUrl, nullptr);
    if (archiveElsewhere)
        build.setProjectFolder(project);
    SignalLog log(&build);
    build.startProcess(archiveFolder, QStringLiteral("out"), { listed });
    QTRY_COMPARE(log.events().size(), 1);
    const QString archive = archiveFolder + QStringLiteral("/out.zip");
    if (leadsTo.isEmpty()) {
        QCOMPARE(log.events(), QStringList { finishedEvent(archive) });
        QList<ArchiveEntry> entries;
        QVERIFY(readArchive(archive, &entries));
        QCOMPARE(entries.value(0).data, QByteArray("inside"));
        return;
    }
    QCOMPARE(log.events(),
        QStringList {
            QStringLiteral("failed Zipping failed: %1 leads out of the project folder, to %2")
                .arg(listed, path(leadsTo)) });
    QVERIFY(!QFile::exists(archive));
}

// Reports arrive on the host's thread, no more often than about ten a second,
// and grow to the total before the archive is reported; a pipe, whose size
// is not known ahead, raises the total as it yields.
void tst_ZelBuild::progressGrowsToTheTotal()
{
    const QString large = path(QStringLiteral("large.txt"));
    QVERIFY(writeLargeTextFile(large, 40));
    const QString small = sourceFile(QStringLiteral("small.cpp"));
    FifoSource fifo(path(QStringLiteral("pipe")));
    QVERIFY(fifo.isValid());
    const QByteArray piped(50000, 'p');
    fifo.feedInBackground(piped);
    const qint64 total = QFileInfo(large).size() + QFileInfo(small).size() + piped.size();

    ZelBuild build(BuildUrl, nullptr);
    QStringList order;
    QList<QPair<qint64, qint64>> reports;
    bool onHostThread = true;
    connect(&build, &ZelBuild::progress, this, [&](qint64 done, qint64 total) {
        onHostThread = onHostThread && QThread::currentThread() == thread();
        reports.append({ done, total });
        order.append(QStringLiteral("progress"));
    });
    connect(&build, &ZelBuild::processFinished, this,
        [&order] { order.append(QStringLiteral("finished")); });
    QElapsedTimer clock;
    clock.start();
    build.startProcess(m_dir->path(), QStringLiteral("project"), { small, large, fifo.path() });
    QTRY_VERIFY_WITH_TIMEOUT(order.contains(QStringLiteral("finished")), 60000);
    const qint64 elapsed = clock.elapsed();

    QVERIFY(onHostThread);
    QCOMPARE(order.last(), QStringLiteral("finished"));
    QCOMPARE(order.count(QStringLiteral("finished")), 1);
    QCOMPARE(reports.last(), qMakePair(total, total));
    // Only the last report may take back the byte kept for the pipe.
    for (int i = 0; i < reports.size(); ++i) {
        QVERIFY2(reports.at(i).first <= reports.at(i).second, "more done than to do");
        if (i > 0)
            QVERIFY2(reports.at(i - 1).first <= reports.at(i).first
                    && (reports.at(i - 1).second <= reports.at(i).second
                        || i == reports.size() - 1),
                "progress went back");
        if (i < reports.size() - 1)
            QVERIFY2(reports.at(i).first < reports.at(i).second, "done before the pipe ended");
    }
    // A timer of 100 ms may fire up to 5% early; one more for the final report.
    QVERIFY2(reports.size() <= elapsed / 95 + 2,
        qPrintable(QStringLiteral("%1 reports in %2 ms").arg(reports.size()).arg(elapsed)));
}

// Runs the tests under a QCoreApplication, whose event loop delivers the queued signals without
// needing a display. The moc output is included below because the Q_OBJECT class is defined in
// this source file.
QTEST_GUILESS_MAIN(tst_ZelBuild)
#include "tst_zelbuild.moc"
