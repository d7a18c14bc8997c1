#ifndef ZELBUILD_ZELBUILDPLUGIN_H
#define ZELBUILD_ZELBUILDPLUGIN_H

#include <interfaces/iplugin.h>

#include <QPointer>
#include <QVariantList>

class QAction;
class RemoteBuildJob;
class ServiceConnection;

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
    RemoteBuildJob* buildRemotely(KDevelop::IProject* project);
    // The project of the current selection or document, or the only one open.
    KDevelop::IProject* activeProject() const;
    ServiceConnection* connection() const { return m_connection; }

    // Runs the program of the last result, unpacked beside its archive, in
    // the Run output view.
    void runResult();

private:
    void buildActiveProject();
    // Looks into the archive (on a worker thread), then offers its folder and its program.
    void offerResult(RemoteBuildJob* job);
    void postResultMessage(const QString& projectName, const QString& archive, const QString& program);
    void startProgram(const QString& program, const QString& folder);

    ServiceConnection* m_connection;
    QAction* m_buildAction;
    QAction* m_runAction;
    QPointer<RemoteBuildJob> m_running;
    QString m_resultArchive;
    QString m_resultProgram;
};

#endif // ZELBUILD_ZELBUILDPLUGIN_H
