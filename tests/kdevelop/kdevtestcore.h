#ifndef ZEL_KDEVTESTCORE_H
#define ZEL_KDEVTESTCORE_H

#include <QString>
#include <QStringList>

class QAbstractItemModel;

namespace KDevelop {
class IPlugin;
class IProject;
}

// A KDevelop core with its UI, headless (QT_QPA_PLATFORM=offscreen), for
// the whole test program: the plug-in under test, the generic project
// manager and the output view. prepareEnvironment() runs first in main(),
// before the application object: it gives the program a HOME (and XDG
// folders) of its own, since the core writes its session and settings there,
// and no session bus (so no wallet).
namespace KDevTestCore {

bool prepareEnvironment();
// Starts the core once; false with the reason in `error`.
bool start(QString& error);
void stop();
// The loaded plug-in, reached as KDevelop reaches it: through its interfaces.
KDevelop::IPlugin* plugin();

// A copy of `source` as a project folder below the test HOME with a
// generic .kdev4 file, opened; nullptr when it did not open.
KDevelop::IProject* openProjectCopy(const QString& source, const QString& name);
void closeProject(KDevelop::IProject* project);

QStringList lines(const QAbstractItemModel* model);

} // namespace KDevTestCore

#endif // ZEL_KDEVTESTCORE_H
