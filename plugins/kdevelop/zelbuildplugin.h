#ifndef ZELBUILD_ZELBUILDPLUGIN_H
#define ZELBUILD_ZELBUILDPLUGIN_H

#include <interfaces/iplugin.h>

#include <QPointer>
#include <QVariantList>

class QAction;
class RemoteBuildJob;
class ServiceConnection;
struct ServiceAnswer;

namespace KDevelop {
class IProject;
}

// Build Remotely: an action in the Run and Project menus (for the active
// project) and on a project's context menu; a settings page in Configure
// KDevelop and one per project. One service client and one sign-in serve
// the whole IDE session.
class ZelBuildPlugin : public KDevelop::IPlugin
{
    Q_OBJECT

public:
    ZelBuildPlugin(QObject* parent, const QVariantList& arguments = QVariantList());
    ~ZelBuildPlugin() override;

    KDevelop::ContextMenuExtension contextMenuExtension(KDevelop::Context* context, QWidget* parent) override;
    int configPages() const override;
    KDevelop::ConfigPage* configPage(int number, QWidget* parent) override;
    int perProjectConfigPages() const override;
    KDevelop::ConfigPage* perProjectConfigPage(int number, const KDevelop::ProjectConfigOptions& options,
        QWidget* parent) override;

    // Starts a remote build of the project through the run controller;
    // nullptr (and a message) when one is running already.
    // With a build id: follows that build of the project and fetches its result.
    // clean: the whole project into fresh folders, not into its workspace.
    RemoteBuildJob* buildRemotely(KDevelop::IProject* project, const QString& resumeId = QString(), bool clean = false);
    // The project of the current selection or document, or the only one open.
    KDevelop::IProject* activeProject() const;
    ServiceConnection* connection() const { return m_connection; }

    // Runs the program of the last result, unpacked beside its archive, in
    // the Run output view.
    void runResult();

    // What the last Cancel Remote Build said, for tests and scripts.
    Q_PROPERTY(QString lastCancelText MEMBER m_lastCancelText)

signals:
    void cancelEnded(bool done);

private:
    void buildActiveProject(bool clean = false);
    // A build a stop or the build time-out left at the service: Fetch and Cancel are offered for it.
    void rememberLeftBuild(RemoteBuildJob* job, KDevelop::IProject* project);
    void fetchLeftBuild();
    void cancelLeftBuild();
    void cancelAnswered(const QString& projectId, const ServiceAnswer& answer);
    void reportCancel(const QString& projectId, const QString& text, bool failed);
    // Looks into the archive (on a worker thread), then offers its folder and its program.
    void offerResult(RemoteBuildJob* job);
    void postResultMessage(const QString& projectName, const QString& archive, const QString& program);
    void startProgram(const QString& program, const QString& folder);

    ServiceConnection* m_connection;
    QAction* m_buildAction;
    QAction* m_cleanBuildAction;
    QAction* m_runAction;
    QAction* m_fetchAction;
    QAction* m_cancelAction;
    QPointer<KDevelop::IProject> m_leftProject;
    QString m_leftBuild;
    QString m_lastCancelText;
    QPointer<RemoteBuildJob> m_running;
    QString m_resultArchive;
    QString m_resultProgram;
};

#endif // ZELBUILD_ZELBUILDPLUGIN_H
