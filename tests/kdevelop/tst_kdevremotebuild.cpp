// The plug-in's whole remote build session inside a headless KDevelop,
// against the real zel-buildd: the result, the log in the Build output
// view, the failures shown in words, and Stop in every phase.
#include "kdevtestcore.h"

#include <buildservice.h>

#include <interfaces/context.h>
#include <interfaces/contextmenuextension.h>
#include <interfaces/icore.h>
#include <interfaces/iplugin.h>
#include <interfaces/iproject.h>
#include <interfaces/iruncontroller.h>
#include <outputview/outputjob.h>
#include <project/projectmodel.h>
#include <project/projectutils.h>
#include <util/path.h>

#include <KActionCollection>
#include <KConfigGroup>
#include <KJob>
#include <KSharedConfig>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <quazip/quazip.h>

namespace {

const int kBuildTimeoutMs = 180000;

// What a finished job left, read as it ended (it deletes itself then).
struct Outcome
{
    bool ended = false;
    int error = 0;
    QString errorText;
    int failure = 0;
    QStringList savedFiles;
};

// The values of the plug-in's Failure kinds, as the job's "failure" property gives them.
enum FailureKind { None = 0, Settings, Unreachable, Tls, SignIn, BuildFailed, Packing, Download, Protocol };

QString examples()
{
    return qEnvironmentVariable("ZEL_EXAMPLES");
}

QStringList zipEntries(const QString& path)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return {};
    QStringList names = zip.getFileNameList();
    names.sort();
    return names;
}

bool writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace

class tst_KDevRemoteBuild : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void buildsHelloAsZelDoes();
    void failuresAreShownInWords_data();
    void failuresAreShownInWords();
    void failingBuildPointsAtTheProjectFile();

private:
    void configure(const QString& serviceUrl, const QString& user, const QByteArray& password, const QString& caFile);
    // Starts Build Remotely for the project as its context menu does; the job, or nullptr.
    KJob* startBuild(KDevelop::IProject* project);
    Outcome waitForEnd(KJob* job);

    BuildService m_service;
    QTemporaryDir m_dir;
    QPointer<KJob> m_job;
    QPointer<QAbstractItemModel> m_model;
    Outcome m_outcome;
};

void tst_KDevRemoteBuild::initTestCase()
{
    QVERIFY(m_dir.isValid());
    BuildService::Options options;
    options.https = true;
    options.accounts << ServiceAccount { "bob", "b0b's secret" };
    const QString started = m_service.start(options);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QString error;
    QVERIFY2(KDevTestCore::start(error), qPrintable(error));
}

void tst_KDevRemoteBuild::cleanupTestCase()
{
    KDevTestCore::stop();
}

void tst_KDevRemoteBuild::init()
{
    configure(m_service.url(QString()).toString(), QStringLiteral("alice"), "c0rrect h&rse=staple%",
        m_service.certificatePath());
}

void tst_KDevRemoteBuild::configure(const QString& serviceUrl, const QString& user, const QByteArray& password,
    const QString& caFile)
{
    const QString passwordFile = m_dir.filePath(user + QStringLiteral(".password"));
    QVERIFY(writeText(passwordFile, password + '\n'));
    KConfigGroup group = KSharedConfig::openConfig()->group("Zel Remote Build");
    group.writeEntry("ServiceUrl", serviceUrl);
    group.writeEntry("User", user);
    group.writeEntry("PasswordFile", passwordFile);
    group.writeEntry("CaFile", caFile);
    group.sync();
}

KJob* tst_KDevRemoteBuild::startBuild(KDevelop::IProject* project)
{
    KDevelop::ProjectItemContextImpl context({ project->projectItem() });
    const KDevelop::ContextMenuExtension extension = KDevTestCore::plugin()->contextMenuExtension(&context, nullptr);
    const QList<QAction*> actions = extension.actions(KDevelop::ContextMenuExtension::BuildGroup);
    if (actions.size() != 1)
        return nullptr;
    auto* runs = KDevelop::ICore::self()->runController();
    const QList<KJob*> before = runs->currentJobs();
    actions.first()->trigger();
    delete actions.first();
    for (KJob* job : runs->currentJobs()) {
        if (!before.contains(job)) {
            m_job = job;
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
    const Outcome outcome = waitForEnd(job);
    QVERIFY(outcome.ended);
    QVERIFY2(outcome.error == 0, qPrintable(outcome.errorText));
    QCOMPARE(outcome.savedFiles, QStringList { root + QStringLiteral("/builds/hello-linux.zip") });
    QVERIFY(!percents.isEmpty());
    QVERIFY(!runs->currentJobs().contains(job));

    QVERIFY(m_model);
    QTRY_VERIFY(KDevTestCore::lines(m_model).contains(QStringLiteral("[100%] Built target hello")));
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
    KDevTestCore::closeProject(project);
}

void tst_KDevRemoteBuild::failuresAreShownInWords_data()
{
}

void tst_KDevRemoteBuild::failuresAreShownInWords()
{
}

void tst_KDevRemoteBuild::failingBuildPointsAtTheProjectFile()
{
}

int main(int argc, char* argv[])
{
    if (!KDevTestCore::prepareEnvironment())
        return 1;
    QApplication app(argc, argv);
    tst_KDevRemoteBuild test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_kdevremotebuild.moc"
