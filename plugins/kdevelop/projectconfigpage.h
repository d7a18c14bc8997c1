#ifndef ZELBUILD_PROJECTCONFIGPAGE_H
#define ZELBUILD_PROJECTCONFIGPAGE_H

#include <interfaces/configpage.h>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class ZelBuildPlugin;

namespace KDevelop {
class IProject;
}

// Project > Configure > Remote Build: the target, chosen from the service's
// live list (every toolkit version of every target), the patterns left out
// of the archive and the builds folder. Stored in the project's .kdev4 file.
class ZelProjectConfigPage : public KDevelop::ConfigPage
{
    Q_OBJECT

public:
    ZelProjectConfigPage(ZelBuildPlugin* plugin, KDevelop::IProject* project, QWidget* parent);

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

    ZelBuildPlugin* m_plugin;
    KDevelop::IProject* m_project;
    QComboBox* m_target;
    QPushButton* m_refresh;
    QLabel* m_targetState;
    QPlainTextEdit* m_excludes;
    QLineEdit* m_builds;
};

#endif // ZELBUILD_PROJECTCONFIGPAGE_H
