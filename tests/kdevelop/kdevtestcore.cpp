#include "kdevtestcore.h"

#include <interfaces/iplugin.h>
#include <interfaces/iplugincontroller.h>
#include <interfaces/iproject.h>
#include <interfaces/iprojectcontroller.h>
#include <shell/core.h>
#include <shell/shellextension.h>

#include <KPluginMetaData>

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>

namespace {

class TestShell : public KDevelop::ShellExtension
{
public:
    // The core asks the shell extension for its names and default plug-ins, so the instance has to
    // be in place before Core::initialize().
    static void install() { s_instance = new TestShell; }

    QString executableFilePath() override { return QCoreApplication::applicationFilePath(); }
    QString xmlFile() override { return QStringLiteral("kdevelopui.rc"); }
    KDevelop::AreaParams defaultArea() override { return { QStringLiteral("code"), QStringLiteral("Code") }; }
    QString projectFileExtension() override { return QStringLiteral("kdev4"); }
    QString projectFileDescription() override { return QStringLiteral("KDevelop Project Files"); }
    // The first id is the one plugin() searches for, and the second is the manager that
    // openProjectCopy() names in its project file.
    QStringList defaultPlugins() override
    {
        return { QStringLiteral("kdevzelbuild"), QStringLiteral("KDevGenericManager"),
            QStringLiteral("KDevStandardOutputView") };
    }
};

QTemporaryDir* home()
{
    // Made on the first call and returned by later ones, so HOME and the project copies share one
    // root.
    static QTemporaryDir* folder = new QTemporaryDir;
    return folder;
}

// Recursive, hidden entries included; the first failure ends the copy and leaves what was copied
// until then.
bool copyFolder(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    const QDir source(from);
    for (const QFileInfo& entry : source.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir() ? !copyFolder(entry.filePath(), target) : !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}

} // namespace

namespace KDevTestCore {

bool prepareEnvironment()
{
    if (!home()->isValid())
        return false;
    const QString path = home()->path();
    qputenv("HOME", QFile::encodeName(path));
    for (const char* variable : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
        qunsetenv(variable);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path + QStringLiteral("/run")));
    QDir().mkpath(path + QStringLiteral("/run"));
    QFile::setPermissions(path + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // No session bus, so no wallet: a developer's own is never touched.
    qputenv("DBUS_SESSION_BUS_ADDRESS",
        "unix:path=" + QFile::encodeName(path + QStringLiteral("/run/no-bus")));
    return true;
}

bool start(QString& error)
{
    TestShell::install();
    if (!KDevelop::Core::initialize(KDevelop::Core::Default)) {
        error = QStringLiteral("the KDevelop core did not start");
        return false;
    }
    if (!plugin()) {
        error = QStringLiteral("the kdevzelbuild plug-in did not load (QT_PLUGIN_PATH=%1)")
                    .arg(qEnvironmentVariable("QT_PLUGIN_PATH"));
        return false;
    }
    return true;
}

void stop()
{
    if (KDevelop::Core::self())
        KDevelop::Core::self()->shutdown();
}

KDevelop::IPlugin* plugin()
{
    auto* plugins = KDevelop::Core::self()->pluginController();
    for (KDevelop::IPlugin* loaded : plugins->loadedPlugins()) {
        if (plugins->pluginInfo(loaded).pluginId() == QLatin1String("kdevzelbuild"))
            return loaded;
    }
    return nullptr;
}

KDevelop::IProject* openProjectCopy(const QString& source, const QString& name)
{
    const QString folder = home()->filePath(QStringLiteral("projects/") + name);
    // QFile::copy() does not overwrite, so a copy left by an earlier test would make this one
    // fail.
    QDir(folder).removeRecursively();
    if (!copyFolder(source, folder))
        return nullptr;
    const QString projectFile = folder + QLatin1Char('/') + name + QStringLiteral(".kdev4");
    QFile file(projectFile);
    if (!file.open(QIODevice::WriteOnly))
        return nullptr;
    file.write("[Project]\nName=" + name.toUtf8() + "\nManager=KDevGenericManager\n");
    file.close();
    auto* projects = KDevelop::Core::self()->projectController();
    QSignalSpy opened(projects, &KDevelop::IProjectController::projectOpened);
    projects->openProject(QUrl::fromLocalFile(projectFile));
    // The signal may already have come during openProject(), and wait() answers just to a new one,
    // so the spy is looked at first.
    if (opened.isEmpty() && !opened.wait(30000))
        return nullptr;
    return opened.first().first().value<KDevelop::IProject*>();
}

void closeProject(KDevelop::IProject* project)
{
    if (project)
        KDevelop::Core::self()->projectController()->closeProject(project);
}

QStringList lines(const QAbstractItemModel* model)
{
    QStringList all;
    // A null model gives an empty list, so callers can pass a QPointer whose model is gone.
    for (int row = 0; model && row < model->rowCount(); ++row)
        all << model->index(row, 0).data().toString();
    return all;
}

} // namespace KDevTestCore
