#ifndef ZELBUILD_PROJECTCONFIGPAGE_H
#define ZELBUILD_PROJECTCONFIGPAGE_H

#include "zelbuildprojectsettings.h"

#include <project/projectconfigpage.h>

class KUrlRequester;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class ZelBuildPlugin;

// Project > Configure > Remote Build: the target, chosen from the service's
// live list (every toolkit version of every target), the patterns left out
// of the archive, the builds folder, and the build type and CMake options the
// service configures with. Stored in the project's .kdev4 file
// through the ZelBuildProjectSettings skeleton: the kcfg_ widgets by
// KConfigXT, the target (a pick from a list with two keys behind it) and
// the patterns and options (one a line) by this page.
class ZelProjectConfigPage : public ProjectConfigPage<ZelBuildProjectSettings>
{
    Q_OBJECT

public:
    ZelProjectConfigPage(
        ZelBuildPlugin* plugin, const KDevelop::ProjectConfigOptions& options, QWidget* parent);

    QString name() const override;
    QString fullName() const override;
    QIcon icon() const override;

public Q_SLOTS:
    void apply() override;
    void reset() override;
    void defaults() override;
    // Asks the service for its targets (signing in when needed).
    void fetchTargets();

private:
    void selectTarget(const QString& target, const QString& toolkit);

    static QStringList linesOf(const QPlainTextEdit* edit);

    ZelBuildPlugin* m_plugin;
    QComboBox* m_target;
    QPushButton* m_refresh;
    QLabel* m_targetState;
    QPlainTextEdit* m_excludes;
    QPlainTextEdit* m_cmakeOptions;
    KUrlRequester* m_builds;
};

#endif // ZELBUILD_PROJECTCONFIGPAGE_H
