#include "zelbuildplugin.h"

#include "configpage.h"
#include "projectconfigpage.h"
#include "remotebuildjob.h"
#include "resultarchive.h"
#include "serviceaddress.h"
#include "serviceanswer.h"
#include "serviceconnection.h"
#include "settings.h"
#include "verdict.h"
#include "workspacekey.h"

#include <zelnetworkaccessmanager.h>

#include <interfaces/context.h>
#include <interfaces/contextmenuextension.h>
#include <interfaces/icore.h>
#include <interfaces/idocument.h>
#include <interfaces/idocumentcontroller.h>
#include <interfaces/iproject.h>
#include <interfaces/iprojectcontroller.h>
#include <interfaces/iruncontroller.h>
#include <interfaces/iselectioncontroller.h>
#include <interfaces/iuicontroller.h>
#include <outputview/outputexecutejob.h>
#include <project/projectconfigpage.h>
#include <project/projectmodel.h>
#include <sublime/message.h>
#include <util/path.h>

#include <KActionCollection>
#include <KConfigGroup>
#include <KLocalizedString>
#include <KPluginFactory>
#include <KSharedConfig>

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QTemporaryFile>

#include <memory>
#include <QIcon>
#include <QUrl>
#include <QtConcurrent>

namespace {

// A program of a remote build's result, run in the Run output view.
class ProgramJob : public KDevelop::OutputExecuteJob
{
public:
    ProgramJob(const QString& program, const QString& folder, QObject* parent)
        : KDevelop::OutputExecuteJob(parent)
    {
        setStandardToolView(KDevelop::IOutputView::RunView);
        setJobName(QFileInfo(program).fileName());
        setProperties(DisplayStdout | DisplayStderr | AppendProcessString);
        // Stop in the IDE ends the program.
        setCapabilities(Killable);
        setWorkingDirectory(QUrl::fromLocalFile(folder));
        *this << program;
    }
};

} // namespace

// The macro defines a Q_OBJECT class in this source, which is why zelbuildplugin.moc is included
// at the end.
K_PLUGIN_FACTORY_WITH_JSON(ZelBuildPluginFactory, "kdevzelbuild.json", registerPlugin<ZelBuildPlugin>();)

ZelBuildPlugin::ZelBuildPlugin(QObject* parent, const QVariantList&)
    : KDevelop::IPlugin(QStringLiteral("kdevzelbuild"), parent)
    , m_connection(new ServiceConnection(this))
    , m_buildAction(
          new QAction(QIcon::fromTheme(QStringLiteral("run-build")), i18n("Build Remotely"), this))
    , m_cleanBuildAction(new QAction(
          QIcon::fromTheme(QStringLiteral("run-build-clean")), i18n("Build Remotely (Clean)"), this))
    , m_runAction(new QAction(
          QIcon::fromTheme(QStringLiteral("system-run")), i18n("Run Remote Build Result"), this))
    , m_fetchAction(new QAction(QIcon::fromTheme(QStringLiteral("download")), i18n("Fetch Remote Build Result"), this))
    , m_cancelAction(new QAction(QIcon::fromTheme(QStringLiteral("process-stop")), i18n("Cancel Remote Build"), this))
{
    setXMLFile(QStringLiteral("kdevzelbuild.rc"));
    m_buildAction->setObjectName(QStringLiteral("zelbuild_build_remotely"));
    m_buildAction->setToolTip(i18n("Build the active project on the remote build service"));
    actionCollection()->addAction(m_buildAction->objectName(), m_buildAction);
    actionCollection()->setDefaultShortcut(m_buildAction, QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_B));
    connect(m_buildAction, &QAction::triggered, this, [this] { buildActiveProject(); });
    m_cleanBuildAction->setObjectName(QStringLiteral("zelbuild_build_remotely_clean"));
    m_cleanBuildAction->setToolTip(i18n("Build the whole active project in fresh folders on the remote build service"));
    actionCollection()->addAction(m_cleanBuildAction->objectName(), m_cleanBuildAction);
    connect(m_cleanBuildAction, &QAction::triggered, this, [this] { buildActiveProject(true); });
    m_runAction->setObjectName(QStringLiteral("zelbuild_run_result"));
    m_runAction->setToolTip(i18n("Run the program the last remote build produced"));
    m_runAction->setEnabled(false);
    actionCollection()->addAction(m_runAction->objectName(), m_runAction);
    connect(m_runAction, &QAction::triggered, this, &ZelBuildPlugin::runResult);
    m_fetchAction->setObjectName(QStringLiteral("zelbuild_fetch_result"));
    m_fetchAction->setToolTip(i18n("Follow the build a stop left at the service again, and download its result"));
    m_fetchAction->setEnabled(false);
    actionCollection()->addAction(m_fetchAction->objectName(), m_fetchAction);
    connect(m_fetchAction, &QAction::triggered, this, &ZelBuildPlugin::fetchLeftBuild);
    m_cancelAction->setObjectName(QStringLiteral("zelbuild_cancel_build"));
    m_cancelAction->setToolTip(i18n("Stop the build a stop left at the service"));
    m_cancelAction->setEnabled(false);
    actionCollection()->addAction(m_cancelAction->objectName(), m_cancelAction);
    connect(m_cancelAction, &QAction::triggered, this, &ZelBuildPlugin::cancelLeftBuild);
}

ZelBuildPlugin::~ZelBuildPlugin() = default;

KDevelop::ContextMenuExtension ZelBuildPlugin::contextMenuExtension(KDevelop::Context* context, QWidget* parent)
{
    KDevelop::ContextMenuExtension extension;
    if (context->type() != KDevelop::Context::ProjectItemContext)
        return extension;
    const auto items = static_cast<KDevelop::ProjectItemContext*>(context)->items();
    if (items.size() != 1 || !items.first()->project())
        return extension;
    KDevelop::IProject* project = items.first()->project();
    auto* action = new QAction(
        QIcon::fromTheme(QStringLiteral("run-build")), i18n("Build Remotely"), parent);
    action->setObjectName(QStringLiteral("zelbuild_build_project_remotely"));
    QPointer<KDevelop::IProject> guarded(project);
    connect(action, &QAction::triggered, this, [this, guarded] {
        if (guarded)
            buildRemotely(guarded);
    });
    extension.addAction(KDevelop::ContextMenuExtension::BuildGroup, action);
    return extension;
}

int ZelBuildPlugin::configPages() const
{
    return 1;
}

KDevelop::ConfigPage* ZelBuildPlugin::configPage(int number, QWidget* parent)
{
    // The valid numbers are those below configPages(), so a further page needs a change in both
    // methods.
    return number == 0 ? new ZelConfigPage(this, parent) : nullptr;
}

int ZelBuildPlugin::perProjectConfigPages() const
{
    return 1;
}

KDevelop::ConfigPage* ZelBuildPlugin::perProjectConfigPage(int number, const KDevelop::ProjectConfigOptions& options,
    QWidget* parent)
{
    return number == 0 ? new ZelProjectConfigPage(this, options, parent) : nullptr;
}

// Looks from the most to the least explicit choice: the first selected project item, then the
// project of the active document, then the sole open project. With two projects open and neither
// of the first two giving one, the result is null, since picking one would be a guess.
KDevelop::IProject* ZelBuildPlugin::activeProject() const
{
    KDevelop::ICore* core = KDevelop::ICore::self();
    KDevelop::Context* selection = core->selectionController()->currentSelection();
    if (selection && selection->type() == KDevelop::Context::ProjectItemContext) {
        const auto items = static_cast<KDevelop::ProjectItemContext*>(selection)->items();
        if (!items.isEmpty() && items.first()->project())
            return items.first()->project();
    }
    if (KDevelop::IDocument* document = core->documentController()->activeDocument()) {
        if (KDevelop::IProject* project = core->projectController()->findProjectForUrl(document->url()))
            return project;
    }
    const auto projects = core->projectController()->projects();
    return projects.size() == 1 ? projects.first() : nullptr;
}

void ZelBuildPlugin::buildActiveProject(bool clean)
{
    KDevelop::IProject* project = activeProject();
    if (!project) {
        core()->uiController()->postMessage(new Sublime::Message(
            i18n("Build Remotely: open a project, or select one in the Projects view."),
            Sublime::Message::Information));
        return;
    }
    buildRemotely(project, QString(), clean);
}

RemoteBuildJob* ZelBuildPlugin::buildRemotely(KDevelop::IProject* project, const QString& resumeId, bool clean)
{
    if (m_running) {
        core()->uiController()->postMessage(new Sublime::Message(
            i18n("A remote build is running already: stop it, or wait for it to end."),
            Sublime::Message::Warning));
        return nullptr;
    }
    const Verdict configured = m_connection->configure(ServiceSettings::read());
    RemoteProject remote;
    remote.name = project->name();
    remote.root = project->path().toLocalFile();
    KConfigGroup group = project->projectConfiguration()->group(settingsGroupName());
    remote.settings = ProjectSettings::read(group);
    if (remote.settings.workspaceKey.isEmpty()) {
        remote.settings.workspaceKey = newWorkspaceKey(remote.name);
        group.writeEntry("WorkspaceKey", remote.settings.workspaceKey);
        group.sync();
    }
    remote.clean = clean;
    auto* job = new RemoteBuildJob(m_connection, remote, this);
    if (configured.failed())
        job->setInitialFailure(configured);
    job->resumeBuild(resumeId);
    m_running = job;
    connect(job, &KJob::result, this, [this, job] { offerResult(job); });
    // A stop ends the job without a result: finished() alone tells.
    QPointer<KDevelop::IProject> guarded(project);
    connect(job, &KJob::finished, this, [this, job, guarded] { rememberLeftBuild(job, guarded); });
    core()->runController()->registerJob(job);
    return job;
}

void ZelBuildPlugin::rememberLeftBuild(RemoteBuildJob* job, KDevelop::IProject* project)
{
    const bool left = project && job->leftAtService();
    m_leftProject = left ? project : nullptr;
    m_leftBuild = left ? job->projectId() : QString();
    m_fetchAction->setEnabled(left);
    m_cancelAction->setEnabled(left);
    if (!left)
        return;
    auto* message = new Sublime::Message(
        i18n("Build %1 of %2 goes on at the build service.", m_leftBuild, project->name()), Sublime::Message::Information);
    for (QAction* offered : { m_fetchAction, m_cancelAction }) {
        auto* action = new QAction(offered->icon(), offered->text(), message);
        connect(action, &QAction::triggered, offered, &QAction::trigger);
        message->addAction(action);
    }
    core()->uiController()->postMessage(message);
}

void ZelBuildPlugin::fetchLeftBuild()
{
    if (m_leftProject && !m_leftBuild.isEmpty())
        buildRemotely(m_leftProject, m_leftBuild);
}

// The library posts files: a cancel is the post of an empty one.
void ZelBuildPlugin::cancelLeftBuild()
{
    const QString projectId = m_leftBuild;
    const Verdict configured = m_connection->configure(ServiceSettings::read());
    auto empty = std::make_shared<QTemporaryFile>();
    if (projectId.isEmpty() || configured.failed() || !empty->open()) {
        reportCancel(projectId, configured.failed() ? configured.text : i18n("cannot write a scratch file"), true);
        return;
    }
    empty->close();
    m_cancelAction->setEnabled(false);
    m_connection->signIn(
        this,
        [this, projectId, empty] {
            auto* client = m_connection->client();
            const QString url = m_connection->serviceUrl(QStringLiteral("/cancel?project=")) + percentEncoded(projectId);
            const QString body = empty->fileName();
            m_connection->callSignedIn(
                this, [client, url, body](int id) { client->postFile(id, url, body, QStringLiteral("application/octet-stream"), true); },
                [this, projectId, empty](const ServiceAnswer& answer) { cancelAnswered(projectId, answer); },
                [this, projectId](const Verdict& verdict) { reportCancel(projectId, verdict.text, true); });
        },
        [this, projectId](const Verdict& verdict) { reportCancel(projectId, verdict.text, true); });
}

void ZelBuildPlugin::cancelAnswered(const QString& projectId, const ServiceAnswer& answer)
{
    if (answer.httpStatus == 409) {
        reportCancel(projectId, i18n("build %1 had already ended; nothing to cancel", projectId), false);
        return;
    }
    const Verdict verdict = verdictOf(answer, { QStringLiteral("build service"), i18n("cancelling build %1", projectId) },
        m_connection->settings());
    if (verdict.failed()) {
        reportCancel(projectId, verdict.text, true);
        return;
    }
    reportCancel(projectId, i18n("the build service stops build %1 and every process it started", projectId), false);
}

void ZelBuildPlugin::reportCancel(const QString& projectId, const QString& text, bool failed)
{
    if (!failed && projectId == m_leftBuild) {
        m_leftBuild.clear();
        m_fetchAction->setEnabled(false);
    }
    m_cancelAction->setEnabled(!m_leftBuild.isEmpty());
    m_lastCancelText = text;
    core()->uiController()->postMessage(new Sublime::Message(
        i18n("Cancel Remote Build: %1", text), failed ? Sublime::Message::Error : Sublime::Message::Information));
    emit cancelEnded(!failed);
}

void ZelBuildPlugin::offerResult(RemoteBuildJob* job)
{
    // A failed or cancelled build, or one that saved nothing, leaves the previous result in place
    // and still runnable.
    if (job->error() || job->savedFiles().isEmpty())
        return;
    // Copied out now because a KJob deletes itself after its result by default, while the lambda
    // below runs later.
    const QString archive = job->savedFiles().first();
    const QString projectName = job->projectName();
    auto* watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcher<QString>::finished, this, [this, watcher, projectName, archive] {
        // deleteLater() because this runs inside the watcher's own signal; result() on the next
        // line can still be read.
        watcher->deleteLater();
        postResultMessage(projectName, archive, watcher->result());
    });
    // The future is set after the connection, so that finished() can't slip by when the search
    // ends at once.
    watcher->setFuture(QtConcurrent::run(programInArchive, archive));
}

void ZelBuildPlugin::postResultMessage(const QString& projectName, const QString& archive, const QString& program)
{
    m_resultArchive = archive;
    m_resultProgram = program;
    m_runAction->setEnabled(!program.isEmpty());
    m_runAction->setText(program.isEmpty() ? i18n("Run Remote Build Result")
                                           : i18n("Run %1", QFileInfo(program).fileName()));
    auto* message = new Sublime::Message(
        i18n("Remote build of %1 done: %2", projectName, QFileInfo(archive).fileName()),
        Sublime::Message::Positive);
    const QString folder = QFileInfo(archive).absolutePath();
    auto* open = new QAction(
        QIcon::fromTheme(QStringLiteral("folder-open")), i18n("Open Builds Folder"), message);
    connect(open, &QAction::triggered, this,
        [folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); });
    message->addAction(open);
    if (!program.isEmpty()) {
        auto* run = new QAction(m_runAction->icon(), m_runAction->text(), message);
        connect(run, &QAction::triggered, this, &ZelBuildPlugin::runResult);
        message->addAction(run);
    }
    core()->uiController()->postMessage(message);
}

void ZelBuildPlugin::runResult()
{
    if (m_resultProgram.isEmpty())
        return;
    // builds/hello-linux.zip unpacks into builds/hello-linux/.
    const QFileInfo archive(m_resultArchive);
    const QString folder = archive.absoluteDir().filePath(archive.completeBaseName());
    const QString program = QDir(folder).filePath(m_resultProgram);
    auto* watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcher<QString>::finished, this, [this, watcher, program, folder] {
        watcher->deleteLater();
        if (!watcher->result().isEmpty()) {
            core()->uiController()->postMessage(new Sublime::Message(
                i18n("Cannot run the remote build's program: %1", watcher->result()),
                Sublime::Message::Error));
            return;
        }
        startProgram(program, folder);
    });
    watcher->setFuture(QtConcurrent::run(unpackArchive, m_resultArchive, folder));
}

void ZelBuildPlugin::startProgram(const QString& program, const QString& folder)
{
    // Registering also starts the job, and lists it with the IDE's other running jobs, where it
    // can be stopped.
    core()->runController()->registerJob(new ProgramJob(program, folder, this));
}

#include "zelbuildplugin.moc"
