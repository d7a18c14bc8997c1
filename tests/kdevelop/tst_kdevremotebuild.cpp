// The plug-in's whole remote build session inside a headless KDevelop,
// against the real zel-buildd: the result, the log in the Build output
// view, the failures shown in words, and Stop in every phase.
#include "kdevtestcore.h"

#include <buildservice.h>
#include <messagecapture.h>
#include <testserver.h>
#include <tlscertificate.h>

#include <interfaces/context.h>
#include <interfaces/contextmenuextension.h>
#include <interfaces/icore.h>
#include <interfaces/idocument.h>
#include <interfaces/idocumentcontroller.h>
#include <interfaces/iplugin.h>
#include <interfaces/iproject.h>
#include <interfaces/iprojectcontroller.h>
#include <interfaces/iruncontroller.h>
#include <interfaces/iuicontroller.h>
#include <outputview/filtereditem.h>
#include <outputview/ioutputviewmodel.h>
#include <outputview/outputjob.h>
#include <outputview/outputmodel.h>
#include <project/projectmodel.h>
#include <project/projectutils.h>
#include <util/path.h>

#include <KActionCollection>
#include <KParts/MainWindow>
#include <KConfigGroup>
#include <KJob>
#include <KSharedConfig>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <quazip/quazip.h>

#include <utility>

namespace {

// Three minutes, granted to each plug-in job and to the zel process separately.
const int kBuildTimeoutMs = 180000;

// What a finished job left, read as it ended (it deletes itself then).
struct Outcome
{
    bool ended = false;
    int error = 0;
    QString errorText;
    int failure = 0;
    QStringList savedFiles;
    QStringList titles; // what the job called itself, phase by phase
};

// The values of the plug-in's Failure kinds, as the job's "failure" property gives them.
enum FailureKind { None = 0, Settings, Unreachable, Tls, SignIn, BuildFailed, Packing, Download, Protocol };

// The folder that holds the hello and broken example projects.
QString examples()
{
    return qEnvironmentVariable("ZEL_EXAMPLES");
}

// Sorted, so that two archives compare equal whatever order their entries were written in. An
// archive that cannot be opened gives an empty list.
QStringList zipEntries(const QString& path)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return {};
    QStringList names = zip.getFileNameList();
    names.sort();
    return names;
}

// True when the file could be opened and took all the bytes; an existing file is replaced.
bool writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// The service's reply with a value of its build's result set, or taken out
// when the value is undefined, as an older service sends none.
QByteArray withResult(const QByteArray& reply, const QString& key, const QJsonValue& value)
{
    QJsonObject document
        = QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object();
    QJsonArray results = document.value(QStringLiteral("results")).toArray();
    if (results.isEmpty())
        return reply;
    QJsonObject result = results.first().toObject();
    if (value.isUndefined())
        result.remove(key);
    else
        result.insert(key, value);
    results.replace(0, result);
    document.insert(QStringLiteral("results"), results);
    const int status = reply.mid(int(qstrlen("HTTP/1.1 ")), 3).toInt();
    return TestServer::reply(
        status, QJsonDocument(document).toJson(QJsonDocument::Compact), "application/json");
}

} // namespace

class tst_KDevRemoteBuild : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void buildsHelloAsZelDoes();
    void rebuildSendsOnlyWhatChanged();
    void packsWhatZelDryRunLists_data();
    void packsWhatZelDryRunLists();
    void failuresAreShownInWords_data();
    void failuresAreShownInWords();
    void failingBuildPointsAtTheProjectFile();
    void stopEndsThePhase_data();
    void stopEndsThePhase();
    void stoppedBuildIsFetchedOrCancelled_data();
    void stoppedBuildIsFetchedOrCancelled();
    void showsTheBuildsOwnTime_data();
    void showsTheBuildsOwnTime();
    void unansweredStatusPollsAreAskedAgain_data();
    void unansweredStatusPollsAreAskedAgain();
    void passwordWithoutAWalletIsAskedAndSaid();
    void queuedBuildSaysItsPlace();

private:
    void configure(const QString& serviceUrl, const QString& user, const QByteArray& password,
        const QString& caFile, int transferTimeoutSec = 60);
    // Builds the project through a front before the service, which hands
    // each status poll to statusPoll, the upload to upload (when given) and
    // passes everything else on.
    Outcome buildBehindFront(KDevelop::IProject* project, const TestServer::Handler& statusPoll,
        int transferTimeoutSec = 60, const TestServer::Handler& upload = {});
    // Starts Build Remotely for the project as its context menu does; the job, or nullptr.
    KJob* startBuild(KDevelop::IProject* project);
    Outcome waitForEnd(KJob* job);

    BuildService m_service;
    QTemporaryDir m_dir;
    // The job deletes itself after it has finished, so a plain pointer would dangle; this one
    // turns null.
    QPointer<KJob> m_job;
    // The output model of the latest build, set before the build runs so that it can be read after
    // the job is gone.
    QPointer<QAbstractItemModel> m_model;
    Outcome m_outcome;
};

void tst_KDevRemoteBuild::initTestCase()
{
    QVERIFY(m_dir.isValid());
    BuildService::Options options;
    options.https = true;
    options.accounts << ServiceAccount { "bob", "b0b's secret" }
                     << ServiceAccount { "carol", "c4rol's secret" };
    const QString started = m_service.start(options);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QString error;
    QVERIFY2(KDevTestCore::start(error), qPrintable(error));
}

void tst_KDevRemoteBuild::cleanupTestCase()
{
    KDevTestCore::stop();
}

// Qt Test calls this before each data row too, so settings that one row spoiled do not reach the
// next.
void tst_KDevRemoteBuild::init()
{
    configure(m_service.url(QString()).toString(), QStringLiteral("alice"), "c0rrect h&rse=staple%",
        m_service.certificatePath());
}

// Runs after a failed test as well. A failing QVERIFY returns at once and skips the closeProject()
// at the end of the test, so leftover documents and projects are closed here.
void tst_KDevRemoteBuild::cleanup()
{
    KDevelop::ICore::self()->documentController()->closeAllDocuments();
    KDevelop::ICore::self()->projectController()->closeAllProjects();
}

void tst_KDevRemoteBuild::configure(const QString& serviceUrl, const QString& user,
    const QByteArray& password, const QString& caFile, int transferTimeoutSec)
{
    const QString passwordFile = m_dir.filePath(user + QStringLiteral(".password"));
    QVERIFY(writeText(passwordFile, password + '\n'));
    KConfigGroup group = KSharedConfig::openConfig()->group("Zel Remote Build");
    group.writeEntry("ServiceUrl", serviceUrl);
    group.writeEntry("User", user);
    group.writeEntry("PasswordFile", passwordFile);
    group.writeEntry("CaFile", caFile);
    group.writeEntry("TransferTimeout", transferTimeoutSec);
    group.sync();
}

Outcome tst_KDevRemoteBuild::buildBehindFront(KDevelop::IProject* project,
    const TestServer::Handler& statusPoll, int transferTimeoutSec,
    const TestServer::Handler& upload)
{
    const TestServer::Handler pass = TestServer::passTo(m_service.url(QString()));
    TestServer front(
        [statusPoll, upload, pass](const RecordedRequest& request, QTcpSocket* socket) {
            if (request.target.startsWith("/status?"))
                statusPoll(request, socket);
            else if (upload && request.target.startsWith("/upload?"))
                upload(request, socket);
            else
                pass(request, socket);
        });
    front.setTls(m_service.certificate().certificate, m_service.certificate().key);
    configure(front.url(QString()).toString(), QStringLiteral("alice"), "c0rrect h&rse=staple%",
        m_service.certificatePath(), transferTimeoutSec);
    KJob* job = startBuild(project);
    return job ? waitForEnd(job) : Outcome();
}

// Finds the new job by comparing the run controller's list before and after the trigger. This
// needs the job to be registered while trigger() runs; one that was registered later would be
// missed and give nullptr.
KJob* tst_KDevRemoteBuild::startBuild(KDevelop::IProject* project)
{
    KDevelop::ProjectItemContextImpl context({ project->projectItem() });
    const KDevelop::ContextMenuExtension extension = KDevTestCore::plugin()->contextMenuExtension(&context, nullptr);
    const QList<QAction*> actions = extension.actions(KDevelop::ContextMenuExtension::BuildGroup);
    // More than one entry would leave it open which of them starts the build, so that counts as a
    // failure just as none does.
    if (actions.size() != 1)
        return nullptr;
    auto* runs = KDevelop::ICore::self()->runController();
    const QList<KJob*> before = runs->currentJobs();
    actions.first()->trigger();
    // The menu entries were asked for without a parent widget, so the test deletes the action
    // itself.
    delete actions.first();
    for (KJob* job : runs->currentJobs()) {
        if (!before.contains(job)) {
            m_job = job;
            // Taken while the job is certainly alive. The cast is unchecked and relies on the
            // plug-in's job being an OutputJob.
            m_model = static_cast<KDevelop::OutputJob*>(job)->model();
            return job;
        }
    }
    return nullptr;
}

Outcome tst_KDevRemoteBuild::waitForEnd(KJob* job)
{
    Outcome outcome;
    QObject guard;
    connect(job, &KJob::description, &guard,
        [&outcome](KJob*, const QString& title) { outcome.titles << title; });
    connect(job, &KJob::finished, &guard, [&outcome](KJob* ended) {
        outcome.ended = true;
        outcome.error = ended->error();
        outcome.errorText = ended->errorText();
        outcome.failure = ended->property("failure").toInt();
        outcome.savedFiles = ended->property("savedFiles").toStringList();
    });
    outcome.ended = QTest::qWaitFor([&outcome] { return outcome.ended; }, kBuildTimeoutMs);
    return outcome;
}

// The action runs the whole session: the log reaches the Build output view,
// the result the project's builds folder, and it is what zel build gets.
void tst_KDevRemoteBuild::buildsHelloAsZelDoes()
{
    KDevelop::IProject* project = KDevTestCore::openProjectCopy(examples() + QStringLiteral("/hello"), QStringLiteral("hello"));
    QVERIFY(project);
    const QString root = project->path().toLocalFile();

    auto* action = KDevTestCore::plugin()->actionCollection()->action(QStringLiteral("zelbuild_build_remotely"));
    QVERIFY(action);
    auto* runs = KDevelop::ICore::self()->runController();
    QSignalSpy registered(runs, &KDevelop::IRunController::jobRegistered);
    action->trigger();
    QCOMPARE(registered.size(), 1);
    auto* job = registered.first().first().value<KJob*>();
    m_model = static_cast<KDevelop::OutputJob*>(job)->model();
    QSignalSpy percents(job, &KJob::percentChanged);
    // KDevelop's own status bar, which its main window places itself.
    QStatusBar* statusBar = nullptr;
    for (QStatusBar* bar : KDevelop::ICore::self()->uiController()->activeMainWindow()->findChildren<QStatusBar*>()) {
        if (bar->metaObject()->className() == QByteArray("KDevelop::StatusBar"))
            statusBar = bar;
    }
    QVERIFY(statusBar);
    QSignalSpy statusLines(statusBar, &QStatusBar::messageChanged);
    // The plug-in's trace lines, in a logging category of its own.
    MessageCapture trace;
    QLoggingCategory::setFilterRules(QStringLiteral("kdevelop.plugins.zelbuild.debug=true"));
    const Outcome outcome = waitForEnd(job);
    QVERIFY(outcome.ended);
    QVERIFY2(outcome.error == 0, qPrintable(outcome.errorText));
    QCOMPARE(outcome.savedFiles, QStringList { root + QStringLiteral("/builds/hello-linux.zip") });
    QVERIFY(!percents.isEmpty());
    // The main window's status bar names the build and its phase, and is cleared at the end.
    QStringList shownInStatusBar;
    for (const QList<QVariant>& line : qAsConst(statusLines))
        shownInStatusBar << line.first().toString();
    QVERIFY2(shownInStatusBar.contains(QStringLiteral("Remote build of hello: signing in")),
        qPrintable(shownInStatusBar.join(QLatin1Char('\n'))));
    QTRY_VERIFY(!statusBar->currentMessage().startsWith(QStringLiteral("Remote build of hello")));
    QVERIFY(!runs->currentJobs().contains(job));
    QVERIFY2(
        trace.messagesOf(QStringLiteral("kdevelop.plugins.zelbuild"))
            .contains(QStringLiteral(
                "remote build of \"hello\" enters RemoteBuildJob::Phase::Building \"building\"")),
        qPrintable(trace.joined()));

    QVERIFY(m_model);
    // The view's model takes lines in on a worker thread of its own.
    QTRY_VERIFY(KDevTestCore::lines(m_model).contains(QStringLiteral("Remote build done; the result is in ") + root
        + QStringLiteral("/builds")));
    const QStringList shown = KDevTestCore::lines(m_model);
    QCOMPARE(shown.count(QStringLiteral("[100%] Built target hello")), 1);
    QVERIFY2(shown.contains(QStringLiteral("zel-buildd: packed the installed files into hello-linux.zip")),
        qPrintable(shown.join(QLatin1Char('\n'))));

    // zel build of the same folder gets the same archive.
    QProcess zel;
    zel.setProcessChannelMode(QProcess::MergedChannels);
    zel.start(qEnvironmentVariable("ZEL"), { QStringLiteral("build"), root, QStringLiteral("--service"),
        m_service.url(QString()).toString(), QStringLiteral("--user"), QStringLiteral("alice"),
        QStringLiteral("--password-file"), m_dir.filePath(QStringLiteral("alice.password")), QStringLiteral("--ca-file"),
        m_service.certificatePath(), QStringLiteral("--builds"), m_dir.filePath(QStringLiteral("zel-builds")) });
    QVERIFY(zel.waitForFinished(kBuildTimeoutMs));
    QVERIFY2(zel.exitCode() == 0, zel.readAll().constData());
    const QStringList entries = zipEntries(outcome.savedFiles.first());
    QVERIFY(entries.contains(QStringLiteral("bin/hello")));
    QCOMPARE(entries, zipEntries(m_dir.filePath(QStringLiteral("zel-builds/hello-linux.zip"))));

    // The result's program, offered once the archive has been looked into, runs in the Run view.
    auto* run = KDevTestCore::plugin()->actionCollection()->action(QStringLiteral("zelbuild_run_result"));
    QVERIFY(run);
    QTRY_VERIFY(run->isEnabled());
    QCOMPARE(run->text(), QStringLiteral("Run hello"));
    // The job may be over and gone before the test looks; its model is taken as it comes.
    QPointer<QAbstractItemModel> ran;
    int programs = 0;
    bool stoppable = false;
    QObject guard;
    connect(runs, &KDevelop::IRunController::jobRegistered, &guard, [&](KJob* job) {
        ++programs;
        // The run controller's Stop refuses a job that is not killable.
        stoppable = job->capabilities().testFlag(KJob::Killable);
        // Its output model comes with its start.
        connect(job, &KJob::finished, &guard, [&](KJob* ended) { ran = static_cast<KDevelop::OutputJob*>(ended)->model(); });
    });
    run->trigger();
    QTRY_COMPARE(programs, 1);
    QVERIFY(stoppable);
    QTRY_VERIFY2(KDevTestCore::lines(ran).join(QLatin1Char('\n')).contains(QStringLiteral("Hello from a remote build")),
        qPrintable(KDevTestCore::lines(ran).join(QLatin1Char('\n'))));
    QVERIFY(QFileInfo(root + QStringLiteral("/builds/hello-linux/bin/hello")).isExecutable());
    KDevTestCore::closeProject(project);
}

// The project's first build makes its workspace key (kept in its settings)
// and sends everything; after an edit only the changed file goes (with the
// root CMakeLists.txt); Build Remotely (Clean) sends everything again.
void tst_KDevRemoteBuild::rebuildSendsOnlyWhatChanged()
{
    KDevelop::IProject* project = KDevTestCore::openProjectCopy(examples() + QStringLiteral("/hello"), QStringLiteral("hello"));
    QVERIFY(project);
    const QString root = project->path().toLocalFile();
    QVERIFY(QDir(root + QStringLiteral("/.zel")).removeRecursively());
    auto* runs = KDevelop::ICore::self()->runController();
    QPointer<QAbstractItemModel> model;
    const auto build = [&](const QString& actionName) {
        auto* action = KDevTestCore::plugin()->actionCollection()->action(actionName);
        QSignalSpy registered(runs, &KDevelop::IRunController::jobRegistered);
        if (action)
            action->trigger();
        KJob* job = registered.isEmpty() ? nullptr : registered.first().first().value<KJob*>();
        model = job ? static_cast<KDevelop::OutputJob*>(job)->model() : nullptr;
        return job ? waitForEnd(job) : Outcome();
    };
    // The view's model takes lines in on a worker thread of its own.
    const auto shows = [&](const QString& line) { return KDevTestCore::lines(model).contains(line); };

    const Outcome first = build(QStringLiteral("zelbuild_build_remotely"));
    QVERIFY2(first.ended && first.error == 0, qPrintable(first.errorText));
    QTRY_VERIFY2(shows(QStringLiteral("Remote build done; the result is in ") + root + QStringLiteral("/builds")),
        qPrintable(KDevTestCore::lines(model).join(QLatin1Char('\n'))));
    QVERIFY(KDevTestCore::lines(model).join(QLatin1Char('\n')).contains(QStringLiteral("Sent the whole project, ")));
    const QString key = project->projectConfiguration()->group("Zel Remote Build").readEntry("WorkspaceKey", QString());
    QVERIFY2(key.startsWith(QStringLiteral("hello-")), qPrintable(key));

    QFile source(root + QStringLiteral("/main.cpp"));
    QVERIFY(source.open(QIODevice::Append));
    source.write("// one line more\n");
    source.close();
    const Outcome edited = build(QStringLiteral("zelbuild_build_remotely"));
    QVERIFY2(edited.ended && edited.error == 0, qPrintable(edited.errorText));
    QTRY_VERIFY2(KDevTestCore::lines(model).join(QLatin1Char('\n')).contains(QStringLiteral("Sent 1 changed file, ")),
        qPrintable(KDevTestCore::lines(model).join(QLatin1Char('\n'))));
    QCOMPARE(project->projectConfiguration()->group("Zel Remote Build").readEntry("WorkspaceKey", QString()), key);

    const Outcome clean = build(QStringLiteral("zelbuild_build_remotely_clean"));
    QVERIFY2(clean.ended && clean.error == 0, qPrintable(clean.errorText));
    QTRY_VERIFY2(KDevTestCore::lines(model).join(QLatin1Char('\n')).contains(QStringLiteral("Sent the whole project, ")),
        qPrintable(KDevTestCore::lines(model).join(QLatin1Char('\n'))));
    KDevTestCore::closeProject(project);
}

void tst_KDevRemoteBuild::packsWhatZelDryRunLists_data()
{
    QTest::addColumn<QStringList>("excludes");
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<QStringList>("kept");
    const QString big = QStringLiteral("data/big.bin");
    const QString notes = QStringLiteral("notes.txt");
    const QString subNotes = QStringLiteral("sub/notes.txt");
    const QString cmake = QStringLiteral("CMakeLists.txt");
    const QString linked = QStringLiteral("linked.cpp");
    QTest::addRow("folder only") << QStringList { QStringLiteral("data/"), QStringLiteral("notes.txt/") }
                                 << QStringList { big } << QStringList { notes, linked };
    QTest::addRow("project's own") << QStringList { QStringLiteral("./notes.txt") } << QStringList { notes }
                                   << QStringList { subNotes, big };
    QTest::addRow("a name anywhere") << QStringList { QStringLiteral("*.txt") } << QStringList { notes, subNotes }
                                     << QStringList { cmake, linked };
    QTest::addRow("a link by its name") << QStringList { QStringLiteral("linked.*"), QStringLiteral("no-such-thing") }
                                        << QStringList { linked } << QStringList { QStringLiteral("main.cpp") };
}

// The plug-in packs, for the same project and excludes, exactly what zel
// build --dry-run lists: one set of rules for both hosts.
void tst_KDevRemoteBuild::packsWhatZelDryRunLists()
{
    QFETCH(QStringList, excludes);
    QFETCH(QStringList, left);
    QFETCH(QStringList, kept);
    KDevelop::IProject* project = KDevTestCore::openProjectCopy(examples() + QStringLiteral("/hello"), QStringLiteral("hello"));
    QVERIFY(project);
    const QString root = project->path().toLocalFile();
    QVERIFY(QDir(root).mkpath(QStringLiteral("data")) && QDir(root).mkpath(QStringLiteral("sub")));
    for (const QString& file : { QStringLiteral("data/big.bin"), QStringLiteral("notes.txt"), QStringLiteral("sub/notes.txt") })
        QVERIFY(writeText(root + QLatin1Char('/') + file, "some bytes\n"));
    QVERIFY(QFile::link(QStringLiteral("main.cpp"), root + QStringLiteral("/linked.cpp")));
    QVERIFY(QFile::link(QStringLiteral("sub"), root + QStringLiteral("/sub-link")));
    KConfigGroup group = project->projectConfiguration()->group("Zel Remote Build");
    group.writeEntry("Excludes", excludes);
    group.sync();

    QStringList arguments { QStringLiteral("build"), root, QStringLiteral("--dry-run"), QStringLiteral("--json"),
        QStringLiteral("--builds"), root + QStringLiteral("/builds") };
    for (const QString& pattern : excludes)
        arguments << QStringLiteral("--exclude") << pattern;
    QProcess zel;
    zel.start(qEnvironmentVariable("ZEL"), arguments);
    QVERIFY(zel.waitForFinished(kBuildTimeoutMs));
    QVERIFY2(zel.exitCode() == 0, zel.readAllStandardError().constData());
    QStringList listed;
    for (const QJsonValue& file : QJsonDocument::fromJson(zel.readAllStandardOutput()).object().value(QStringLiteral("files")).toArray())
        listed << file.toObject().value(QStringLiteral("path")).toString();
    QVERIFY(!listed.isEmpty());

    KJob* job = startBuild(project);
    QVERIFY(job);
    QStringList packed;
    connect(job, &KJob::description, this, [&packed, job](KJob*, const QString& title) {
        if (packed.isEmpty() && title.endsWith(QStringLiteral(": uploading")))
            packed = job->property("packedFiles").toStringList();
    });
    const Outcome outcome = waitForEnd(job);
    QVERIFY(outcome.ended);
    QCOMPARE(packed, listed);
    for (const QString& file : left)
        QVERIFY2(!packed.contains(file), qPrintable(file));
    for (const QString& file : kept)
        QVERIFY2(packed.contains(file), qPrintable(file));
    QVERIFY(!packed.contains(QStringLiteral("sub-link/notes.txt")));
    if (excludes.contains(QStringLiteral("no-such-thing")))
        QVERIFY(KDevTestCore::lines(m_model).contains(
            QStringLiteral("Warning: The exclude 'no-such-thing' matches nothing in %1").arg(root)));
    KDevTestCore::closeProject(project);
}

enum class Trouble {
    UntrustedCertificate,
    WrongCaFile,
    NothingListening,
    ServiceAsksProxyCredentials,
    WrongPassword,
    LockedOut,
    DanglingLink
};
// Lets Qt Test carry the enum in a data column and QFETCH read it back.
Q_DECLARE_METATYPE(Trouble)

void tst_KDevRemoteBuild::failuresAreShownInWords_data()
{
    QTest::addColumn<Trouble>("trouble");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("words");
    QTest::addRow("untrusted certificate") << Trouble::UntrustedCertificate << int(Tls)
                                           << QStringLiteral("its certificate is not signed by an authority Remote Build "
                                                             "trusts; if it uses a certificate of its own authority, "
                                                             "name that authority's certificate as CA file");
    QTest::addRow("wrong CA file") << Trouble::WrongCaFile << int(Tls)
                                   << QStringLiteral("holds no certificate of the authority that signed it");
    QTest::addRow("nothing listening") << Trouble::NothingListening << int(Unreachable)
                                       << QStringLiteral("the portal is unreachable while fetching the login page");
    QTest::addRow("service asking for proxy credentials")
        << Trouble::ServiceAsksProxyCredentials << int(Protocol)
        << QStringLiteral("the portal asked for proxy credentials (HTTP 407) while fetching the login page, though "
                          "Remote Build reaches it without a proxy");
    QTest::addRow("wrong password") << Trouble::WrongPassword << int(SignIn)
                                    << QStringLiteral("wrong user name or password for alice");
    QTest::addRow("locked-out user") << Trouble::LockedOut << int(SignIn)
                                     << QStringLiteral("the portal says \"Too many failed sign-ins: try again in");
    QTest::addRow("dangling link")
        << Trouble::DanglingLink << int(Packing)
        << QStringLiteral("symbolic links point to nothing: gone.h (to nowhere.h)");
}

// Each failure ends the job with the verdict zel would give, shown in the
// output view too, and leaves no scratch folder behind.
void tst_KDevRemoteBuild::failuresAreShownInWords()
{
    QFETCH(Trouble, trouble);
    QFETCH(int, failure);
    QFETCH(QString, words);
    BuildService lockingService;
    TestServer asksProxyCredentials(TestServer::replyWith(TestServer::reply(
        407, "{\"error\":\"proxy credentials\"}", "application/json", { { "Proxy-Authenticate", "Basic realm=\"p\"" } })));
    switch (trouble) {
    case Trouble::UntrustedCertificate:
        configure(m_service.url(QString()).toString(), QStringLiteral("alice"), "c0rrect h&rse=staple%", QString());
        break;
    case Trouble::WrongCaFile: {
        const QString other = m_dir.filePath(QStringLiteral("other-authority"));
        QVERIFY(QDir().mkpath(other));
        const TlsCertificate authority = TlsCertificate::generate(other);
        QVERIFY(!authority.isNull());
        configure(m_service.url(QString()).toString(), QStringLiteral("alice"), "c0rrect h&rse=staple%",
            authority.certificatePath);
        break;
    }
    case Trouble::NothingListening: {
        const QString url
            = QStringLiteral("https://127.0.0.1:%1").arg(TestServer::refusingUrl().port());
        configure(url, QStringLiteral("alice"), "c0rrect h&rse=staple%", m_service.certificatePath());
        break;
    }
    case Trouble::ServiceAsksProxyCredentials:
        asksProxyCredentials.setTls(m_service.certificate().certificate, m_service.certificate().key);
        configure(asksProxyCredentials.url(QString()).toString(), QStringLiteral("alice"), "c0rrect h&rse=staple%",
            m_service.certificatePath());
        break;
    case Trouble::WrongPassword:
        configure(m_service.url(QString()).toString(), QStringLiteral("alice"), "not the password", m_service.certificatePath());
        break;
    case Trouble::LockedOut: {
        // A service of its own: failed sign-ins count against the client address too.
        BuildService::Options options;
        options.https = true;
        const QString started = lockingService.start(options);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        // Failures double the wait before the next check (1 s, 2 s, 4 s, ...);
        // go on until the wait outlasts the plug-in's sign-in by far.
        const QRegularExpression wait(QStringLiteral("Too many failed sign-ins: try again in (\\d+) seconds"));
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            QString ticket;
            const HttpReply form = lockingService.fetchLoginForm(&ticket);
            const HttpReply refused = lockingService.authenticate(ticket, "alice", "wrong", form.cookie("ZELPORTAL"));
            return wait.match(QString::fromUtf8(refused.body)).captured(1).toInt() >= 6;
        }(), 60000);
        configure(lockingService.url(QString()).toString(), QStringLiteral("alice"), "c0rrect h&rse=staple%",
            lockingService.certificatePath());
        break;
    }
    case Trouble::DanglingLink:
        break;
    }
    KDevelop::IProject* project = KDevTestCore::openProjectCopy(examples() + QStringLiteral("/hello"), QStringLiteral("hello"));
    QVERIFY(project);
    if (trouble == Trouble::DanglingLink)
        QVERIFY(QFile::link(QStringLiteral("nowhere.h"),
            project->path().toLocalFile() + QStringLiteral("/gone.h")));
    KJob* job = startBuild(project);
    QVERIFY(job);
    const Outcome outcome = waitForEnd(job);
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.error, int(KDevelop::OutputJob::FailedShownError));
    QVERIFY2(outcome.errorText.contains(words), qPrintable(outcome.errorText));
    QCOMPARE(outcome.failure, failure);
    QTRY_VERIFY(KDevTestCore::lines(m_model).join(QLatin1Char('\n')).contains(words));
    QVERIFY(!QFileInfo::exists(project->path().toLocalFile() + QStringLiteral("/builds/hello-linux.zip")));
    KDevTestCore::closeProject(project);
}

// A compiler error is a line of the output view that opens the project's
// own file, not the service's copy of it.
void tst_KDevRemoteBuild::failingBuildPointsAtTheProjectFile()
{
    KDevelop::IProject* project = KDevTestCore::openProjectCopy(examples() + QStringLiteral("/broken"), QStringLiteral("broken"));
    QVERIFY(project);
    const QString source = project->path().toLocalFile() + QStringLiteral("/main.cpp");
    // A line that says "error" and is none comes before the compiler's.
    QFile cmake(project->path().toLocalFile() + QStringLiteral("/CMakeLists.txt"));
    QVERIFY(cmake.open(QIODevice::Append));
    QVERIFY(cmake.write("message(STATUS \"error reporting: on\")\n") > 0);
    cmake.close();
    KJob* job = startBuild(project);
    QVERIFY(job);
    const Outcome outcome = waitForEnd(job);
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.failure, int(BuildFailed));
    // The service's own reason first, then the compiler's error, not every line that says "error".
    QVERIFY2(outcome.errorText.contains(QStringLiteral(" failed: the build step failed with exit code "))
            && outcome.errorText.contains(QStringLiteral("; the first errors:\n") + source + QLatin1Char(':')),
        qPrintable(outcome.errorText));

    QVERIFY(m_model);
    QModelIndex error;
    QTRY_VERIFY([&] {
        for (int row = 0; row < m_model->rowCount(); ++row) {
            const QModelIndex index = m_model->index(row, 0);
            if (index.data().toString().startsWith(source + QLatin1Char(':'))
                && index.data(KDevelop::OutputModel::OutputItemTypeRole).toInt() == KDevelop::FilteredItem::ErrorItem)
                error = index;
        }
        return error.isValid();
    }());
    QVERIFY(error.data().toString().contains(QStringLiteral("undeclared_name_in_broken_example")));
    auto* view = dynamic_cast<KDevelop::IOutputViewModel*>(m_model.data());
    QVERIFY(view);
    view->activate(error);
    auto* documents = KDevelop::ICore::self()->documentController();
    QTRY_VERIFY(documents->activeDocument());
    QCOMPARE(documents->activeDocument()->url(), QUrl::fromLocalFile(source));
    documents->closeAllDocuments();
    KDevTestCore::closeProject(project);
}

void tst_KDevRemoteBuild::stopEndsThePhase_data()
{
    QTest::addColumn<QString>("phase");
    QTest::addColumn<bool>("large");
    QTest::addColumn<QString>("words");
    QTest::addColumn<bool>("leftAtService");
    QTest::addRow("signing in") << QStringLiteral("signing in") << false
                                << QStringLiteral("stopped while signing in") << false;
    QTest::addRow("packing") << QStringLiteral("packing") << true
                             << QStringLiteral("stopped while packing") << false;
    QTest::addRow("uploading") << QStringLiteral("uploading") << true
                               << QStringLiteral("stopped while uploading") << false;
    QTest::addRow("building") << QStringLiteral("building") << false
                              << QStringLiteral(
                                     "Stopped following build {id}; it goes on at the service")
                              << true;
    QTest::addRow("downloading") << QStringLiteral("downloading") << false
                                 << QStringLiteral(
                                        "stopped while downloading the result of build {id}")
                                 << true;
}

// Stop (the run controller's) ends the phase the job is in: no scratch file
// stays, the job leaves the run controller, and the next run succeeds. A
// build the service has is named, and fetching it is offered.
void tst_KDevRemoteBuild::stopEndsThePhase()
{
    QFETCH(QString, phase);
    QFETCH(bool, large);
    QFETCH(QString, words);
    QFETCH(bool, leftAtService);
    KDevelop::IProject* project = KDevTestCore::openProjectCopy(examples() + QStringLiteral("/hello"), QStringLiteral("hello"));
    QVERIFY(project);
    const QString root = project->path().toLocalFile();
    // Incompressible bytes keep packing and uploading going long enough to be stopped.
    const QString noisePath = root + QStringLiteral("/noise.bin");
    if (large) {
        QByteArray noise(16 * 1024 * 1024, Qt::Uninitialized);
        QRandomGenerator(20).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
        QVERIFY(writeText(noisePath, noise));
    }
    // Another user ends the session the plug-in keeps, so that it signs in anew.
    if (phase == QLatin1String("signing in"))
        configure(m_service.url(QString()).toString(), QStringLiteral("bob"), "b0b's secret", m_service.certificatePath());

    KJob* job = startBuild(project);
    QVERIFY(job);
    QString scratch;
    QString projectId;
    bool stopped = false;
    auto* runs = KDevelop::ICore::self()->runController();
    connect(job, &KJob::description, this, [&, job](KJob*, const QString& title) {
        if (!title.endsWith(QStringLiteral(": ") + phase) || std::exchange(stopped, true))
            return;
        scratch = job->property("scratchFolder").toString();
        projectId = job->property("projectId").toString();
        QMetaObject::invokeMethod(runs, &KDevelop::IRunController::stopAllProcesses, Qt::QueuedConnection);
    });
    const Outcome outcome = waitForEnd(job);
    QVERIFY(outcome.ended);
    QVERIFY2(stopped, qPrintable(QStringLiteral("the job never reached the phase: ") + outcome.errorText));
    QCOMPARE(outcome.error, int(KJob::KilledJobError));
    QCOMPARE(!projectId.isEmpty(), leftAtService);
    words.replace(QStringLiteral("{id}"), projectId);
    QTRY_VERIFY2(KDevTestCore::lines(m_model).join(QLatin1Char('\n')).contains(words),
        qPrintable(KDevTestCore::lines(m_model).join(QLatin1Char('\n'))));
    QCOMPARE(KDevTestCore::plugin()
                 ->actionCollection()
                 ->action(QStringLiteral("zelbuild_fetch_result"))
                 ->isEnabled(),
        leftAtService);
    QTRY_VERIFY(!runs->currentJobs().contains(job));
    if (!scratch.isEmpty())
        QTRY_VERIFY2(!QFileInfo::exists(scratch), qPrintable(scratch));
    const QStringList leftInBuilds = QDir(root + QStringLiteral("/builds")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QVERIFY2(leftInBuilds.isEmpty(), qPrintable(leftInBuilds.join(QLatin1Char(' '))));

    QVERIFY(!large || QFile::remove(noisePath));
    KJob* again = startBuild(project);
    QVERIFY(again);
    const Outcome second = waitForEnd(again);
    QVERIFY(second.ended);
    QVERIFY2(second.error == 0, qPrintable(second.errorText));
    KDevTestCore::closeProject(project);
}

void tst_KDevRemoteBuild::stoppedBuildIsFetchedOrCancelled_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addRow("fetch") << false;
    QTest::addRow("cancel") << true;
}

// A stop while the service builds leaves the build there, and the IDE
// offers the way back: fetch its result, or cancel it.
void tst_KDevRemoteBuild::stoppedBuildIsFetchedOrCancelled()
{
    QFETCH(bool, cancel);
    KDevelop::IProject* project = KDevTestCore::openProjectCopy(examples() + QStringLiteral("/hello"), QStringLiteral("hello"));
    QVERIFY(project);
    const QString root = project->path().toLocalFile();
    // A build that lasts until it is cancelled.
    if (cancel)
        QVERIFY(writeText(root + QStringLiteral("/CMakeLists.txt"),
            "cmake_minimum_required(VERSION 3.16)\nproject(slow NONE)\nadd_custom_target(slow ALL COMMAND sleep 300)\n"));
    KJob* job = startBuild(project);
    QVERIFY(job);
    auto* runs = KDevelop::ICore::self()->runController();
    bool stopped = false;
    QString projectId;
    connect(job, &KJob::description, this, [&, job](KJob*, const QString& title) {
        if (!title.contains(QStringLiteral(": building")) && !title.contains(QStringLiteral(": queued")))
            return;
        if (std::exchange(stopped, true))
            return;
        projectId = job->property("projectId").toString();
        QMetaObject::invokeMethod(runs, &KDevelop::IRunController::stopAllProcesses, Qt::QueuedConnection);
    });
    const Outcome outcome = waitForEnd(job);
    QVERIFY(outcome.ended);
    QVERIFY2(stopped && !projectId.isEmpty(), qPrintable(outcome.errorText));
    auto* fetch = KDevTestCore::plugin()->actionCollection()->action(QStringLiteral("zelbuild_fetch_result"));
    auto* cancelBuild = KDevTestCore::plugin()->actionCollection()->action(QStringLiteral("zelbuild_cancel_build"));
    QVERIFY(fetch && cancelBuild);
    QVERIFY(fetch->isEnabled() && cancelBuild->isEnabled());

    if (!cancel) {
        QSignalSpy registered(runs, &KDevelop::IRunController::jobRegistered);
        fetch->trigger();
        QCOMPARE(registered.size(), 1);
        auto* again = registered.first().first().value<KJob*>();
        m_model = static_cast<KDevelop::OutputJob*>(again)->model();
        const Outcome fetched = waitForEnd(again);
        QVERIFY(fetched.ended);
        QVERIFY2(fetched.error == 0, qPrintable(fetched.errorText));
        QCOMPARE(fetched.savedFiles, QStringList { root + QStringLiteral("/builds/hello-linux.zip") });
        QVERIFY(!fetch->isEnabled());
    } else {
        QSignalSpy ended(KDevTestCore::plugin(), SIGNAL(cancelEnded(bool)));
        cancelBuild->trigger();
        QVERIFY(ended.wait(30000));
        QVERIFY2(ended.first().first().toBool(), qPrintable(KDevTestCore::plugin()->property("lastCancelText").toString()));
        QVERIFY(!fetch->isEnabled() && !cancelBuild->isEnabled());
        // The service has stopped it: its state is an end, not "building".
        QString state;
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            QProcess zel;
            zel.start(qEnvironmentVariable("ZEL"), { QStringLiteral("status"), projectId, QStringLiteral("--json"),
                QStringLiteral("--service"), m_service.url(QString()).toString(), QStringLiteral("--user"),
                QStringLiteral("alice"), QStringLiteral("--password-file"), m_dir.filePath(QStringLiteral("alice.password")),
                QStringLiteral("--ca-file"), m_service.certificatePath() });
            zel.waitForFinished(60000);
            state = QJsonDocument::fromJson(zel.readAllStandardOutput()).object().value(QStringLiteral("status")).toString();
            return !state.isEmpty() && state != QLatin1String("building") && state != QLatin1String("queued");
        }(), 30000);
    }
    KDevTestCore::closeProject(project);
}

void tst_KDevRemoteBuild::showsTheBuildsOwnTime_data()
{
    QTest::addColumn<bool>("serviceCounts");
    QTest::addRow("as the service counts it") << true;
    QTest::addRow("an older service's, by the job's clock") << false;
}

// The time shown is the build's own as the service counts it (from the
// upload's acceptance, by its clock), here far from what the job sees; an
// older service sends none, and the job counts from when it began following.
void tst_KDevRemoteBuild::showsTheBuildsOwnTime()
{
    QFETCH(bool, serviceCounts);
    KDevelop::IProject* project = KDevTestCore::openProjectCopy(
        examples() + QStringLiteral("/hello"), QStringLiteral("hello"));
    QVERIFY(project);
    const QJsonValue seconds = serviceCounts ? QJsonValue(4242) : QJsonValue(QJsonValue::Undefined);
    QElapsedTimer wall;
    wall.start();
    const Outcome outcome = buildBehindFront(
        project, TestServer::passTo(m_service.url(QString()), [seconds](const QByteArray& reply) {
            return withResult(reply, QStringLiteral("seconds"), seconds);
        }));
    const qint64 wallSeconds = wall.elapsed() / 1000;
    QVERIFY(outcome.ended);
    QVERIFY2(outcome.error == 0, qPrintable(outcome.errorText));
    const QRegularExpression finished(QStringLiteral("^Build \\S+ finished \\((\\d+) s\\)$"));
    QRegularExpressionMatch shown;
    QTRY_VERIFY2(
        (shown = finished.match(KDevTestCore::lines(m_model).filter(finished).value(0))).hasMatch(),
        qPrintable(KDevTestCore::lines(m_model)
                       .filter(QStringLiteral("finished"))
                       .join(QLatin1Char('\n'))));
    if (serviceCounts)
        QCOMPARE(shown.captured(1), QStringLiteral("4242"));
    else
        QVERIFY2(shown.captured(1).toLongLong() <= wallSeconds, qPrintable(shown.captured(0)));
    KDevTestCore::closeProject(project);
}

enum class PollTrouble
{
    Unavailable,
    SilentOnce,
    SilentForever
};
Q_DECLARE_METATYPE(PollTrouble)

void tst_KDevRemoteBuild::unansweredStatusPollsAreAskedAgain_data()
{
    QTest::addColumn<PollTrouble>("trouble");
    QTest::addColumn<int>("transferTimeout");
    QTest::addRow("502, 503 and 504, then the build's state") << PollTrouble::Unavailable << 60;
    QTest::addRow("silent once, then the build's state") << PollTrouble::SilentOnce << 3;
    QTest::addRow("silent past the transfer time-out") << PollTrouble::SilentForever << 3;
}

// A status poll the service does not answer (a restart, a proxy's hiccup)
// is asked again, less often each time, until the transfer time-out has
// passed: a front before the service answers the first polls itself, or
// leaves them without a byte.
void tst_KDevRemoteBuild::unansweredStatusPollsAreAskedAgain()
{
    QFETCH(PollTrouble, trouble);
    QFETCH(int, transferTimeout);
    KDevelop::IProject* project = KDevTestCore::openProjectCopy(
        examples() + QStringLiteral("/hello"), QStringLiteral("hello"));
    QVERIFY(project);
    const QString root = project->path().toLocalFile();
    const QList<int> unavailable { 502, 503, 504 };
    const TestServer::Handler pass = TestServer::passTo(m_service.url(QString()));
    int polls = 0;
    QList<qint64> asked;
    QElapsedTimer clock;
    clock.start();
    const Outcome outcome = buildBehindFront(
        project,
        [&](const RecordedRequest& request, QTcpSocket* socket) {
            ++polls;
            asked << clock.elapsed();
            if (trouble == PollTrouble::Unavailable && polls <= unavailable.size())
                sendAndClose(socket,
                    TestServer::reply(unavailable.at(polls - 1), "{\"error\":\"restarting\"}",
                        "application/json"));
            else if (trouble == PollTrouble::Unavailable
                || (trouble == PollTrouble::SilentOnce && polls > 1))
                pass(request, socket);
        },
        transferTimeout);
    QVERIFY(outcome.ended);
    const QString askingAgain
        = QStringLiteral("The build service does not answer; asking again for up to %1 s")
              .arg(transferTimeout);
    QTRY_VERIFY2(KDevTestCore::lines(m_model).contains(askingAgain),
        qPrintable(KDevTestCore::lines(m_model).join(QLatin1Char('\n'))));
    // Each time a while later than the last: 1, 2, then 4 s (a timer fires
    // at most 5% early).
    if (trouble == PollTrouble::Unavailable) {
        QVERIFY(asked.size() > unavailable.size());
        QVERIFY2(asked.at(2) - asked.at(1) >= 1900 && asked.at(3) - asked.at(2) >= 3800,
            qPrintable(QString::number(asked.at(2) - asked.at(1)) + QLatin1Char(' ')
                + QString::number(asked.at(3) - asked.at(2))));
    }
    if (trouble != PollTrouble::SilentForever) {
        QVERIFY2(outcome.error == 0, qPrintable(outcome.errorText));
        QCOMPARE(
            outcome.savedFiles, QStringList { root + QStringLiteral("/builds/hello-linux.zip") });
    } else {
        QCOMPARE(outcome.failure, int(Unreachable));
        QVERIFY2(outcome.errorText.contains(
                     QStringLiteral("no progress for 3 s while reading the state of build "))
                && outcome.errorText.contains(QStringLiteral(
                    "; it may go on at the service: Run > Fetch Remote Build Result")),
            qPrintable(outcome.errorText));
        QVERIFY2(polls >= 2, qPrintable(QString::number(polls)));
        QVERIFY(KDevTestCore::plugin()
                    ->actionCollection()
                    ->action(QStringLiteral("zelbuild_fetch_result"))
                    ->isEnabled());
    }
    KDevTestCore::closeProject(project);
}

// Without a password file the password is asked for, and the build goes on
// with it; a wallet that cannot keep it (here: none) is said in the log and
// in a message (which a test cannot reach: the main window shows one message
// at a time), since the password is then asked for again in the next session.
void tst_KDevRemoteBuild::passwordWithoutAWalletIsAskedAndSaid()
{
    configure(m_service.url(QString()).toString(), QStringLiteral("carol"), "unused",
        m_service.certificatePath());
    KConfigGroup group = KSharedConfig::openConfig()->group("Zel Remote Build");
    group.writeEntry("PasswordFile", QString());
    group.sync();
    KDevelop::IProject* project = KDevTestCore::openProjectCopy(
        examples() + QStringLiteral("/hello"), QStringLiteral("hello"));
    QVERIFY(project);
    MessageCapture trace;
    KJob* job = startBuild(project);
    QVERIFY(job);
    QInputDialog* asked = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (window->objectName() == QLatin1String("zelbuildPasswordDialog")
                    && window->isVisible())
                    asked = qobject_cast<QInputDialog*>(window);
            }
            return asked;
        }(),
        30000);
    // KDE's accelerator manager puts an & into the label.
    const QString label = asked->labelText().remove(QLatin1Char('&'));
    QVERIFY2(label.startsWith(QStringLiteral("Password of carol at ")), qPrintable(label));
    asked->setTextValue(QStringLiteral("c4rol's secret"));
    asked->accept();
    const Outcome outcome = waitForEnd(job);
    QVERIFY(outcome.ended);
    QVERIFY2(outcome.error == 0, qPrintable(outcome.errorText));
    QTRY_VERIFY2(trace.messagesOf(QStringLiteral("kdevelop.plugins.zelbuild"))
                     .join(QLatin1Char('\n'))
                     .contains(QStringLiteral("the wallet did not store the password:")),
        qPrintable(trace.joined()));
    KDevTestCore::closeProject(project);
}

// A queued build says how many builds the service starts before it, from
// the upload's answer on, beside its time.
void tst_KDevRemoteBuild::queuedBuildSaysItsPlace()
{
    KDevelop::IProject* project = KDevTestCore::openProjectCopy(
        examples() + QStringLiteral("/hello"), QStringLiteral("hello"));
    QVERIFY(project);
    const TestServer::Handler pass = TestServer::passTo(m_service.url(QString()));
    bool polled = false;
    const Outcome outcome = buildBehindFront(
        project,
        [&](const RecordedRequest& request, QTcpSocket* socket) {
            if (std::exchange(polled, true))
                pass(request, socket);
            else
                sendAndClose(socket,
                    TestServer::reply(200,
                        R"({"project":"p","results":[{"status":"queued","log":"","binaries":[],"logEnd":0,"seconds":7,"ahead":3}]})",
                        "application/json"));
        },
        60, TestServer::passTo(m_service.url(QString()), [](const QByteArray& reply) {
            return withResult(reply, QStringLiteral("ahead"), 5);
        }));
    QVERIFY(outcome.ended);
    QVERIFY2(outcome.error == 0, qPrintable(outcome.errorText));
    QVERIFY2(
        outcome.titles.contains(QStringLiteral("Remote build of hello: queued (3 ahead, 7 s)")),
        qPrintable(outcome.titles.join(QLatin1Char('\n'))));
    const QRegularExpression queued(QStringLiteral("^Build \\S+ queued \\(5 ahead\\)$"));
    QTRY_VERIFY2(!KDevTestCore::lines(m_model).filter(queued).isEmpty(),
        qPrintable(
            KDevTestCore::lines(m_model).filter(QStringLiteral("Build ")).join(QLatin1Char('\n'))));
    KDevTestCore::closeProject(project);
}

// Written out instead of using a Qt Test main macro, because the environment has to be changed
// before the QApplication exists.
int main(int argc, char* argv[])
{
    if (!KDevTestCore::prepareEnvironment())
        return 1;
    QApplication app(argc, argv);
    // Created after the application and so destroyed before it.
    tst_KDevRemoteBuild test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_kdevremotebuild.moc"
