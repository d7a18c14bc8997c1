#include "projectconfigpage.h"

#include "serviceconnection.h"
#include "settings.h"
#include "targets.h"
#include "zelbuildplugin.h"

#include <zelnetworkaccessmanager.h>

#include <interfaces/iproject.h>

#include <KConfigGroup>
#include <KSharedConfig>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

QString targetData(const QString& target, const QString& toolkit)
{
    return target.isEmpty() ? QString() : target + QLatin1Char('|') + toolkit;
}

} // namespace

ZelProjectConfigPage::ZelProjectConfigPage(ZelBuildPlugin* plugin, KDevelop::IProject* project, QWidget* parent)
    : KDevelop::ConfigPage(plugin, nullptr, parent)
    , m_plugin(plugin)
    , m_project(project)
    , m_target(new QComboBox(this))
    , m_refresh(new QPushButton(QIcon::fromTheme(QStringLiteral("view-refresh")), QStringLiteral("Ask the service"), this))
    , m_targetState(new QLabel(this))
    , m_excludes(new QPlainTextEdit(this))
    , m_builds(new QLineEdit(this))
{
    m_target->setObjectName(QStringLiteral("target"));
    m_refresh->setObjectName(QStringLiteral("refreshTargets"));
    m_targetState->setObjectName(QStringLiteral("targetState"));
    m_excludes->setObjectName(QStringLiteral("excludes"));
    m_excludes->setPlaceholderText(QStringLiteral("one pattern a line, e.g. *.log or data/big"));
    m_builds->setObjectName(QStringLiteral("buildsFolder"));
    auto* form = new QFormLayout(this);
    auto* targetRow = new QHBoxLayout;
    targetRow->addWidget(m_target, 1);
    targetRow->addWidget(m_refresh);
    form->addRow(QStringLiteral("Target:"), targetRow);
    form->addRow(QString(), m_targetState);
    form->addRow(QStringLiteral("Leave out:"), m_excludes);
    form->addRow(QStringLiteral("Builds folder:"), m_builds);
    connect(m_refresh, &QPushButton::clicked, this, &ZelProjectConfigPage::fetchTargets);
    connect(m_target, QOverload<int>::of(&QComboBox::activated), this, &ZelProjectConfigPage::changed);
    connect(m_excludes, &QPlainTextEdit::textChanged, this, &ZelProjectConfigPage::changed);
    connect(m_builds, &QLineEdit::textEdited, this, &ZelProjectConfigPage::changed);
    reset();
}

QString ZelProjectConfigPage::name() const
{
    return QStringLiteral("Remote Build");
}

QString ZelProjectConfigPage::fullName() const
{
    return QStringLiteral("Remote Build of This Project");
}

QIcon ZelProjectConfigPage::icon() const
{
    return QIcon::fromTheme(QStringLiteral("run-build"));
}

void ZelProjectConfigPage::selectTarget(const QString& target, const QString& toolkit)
{
    const QString data = targetData(target, toolkit);
    int index = m_target->findData(data);
    if (index < 0) {
        m_target->addItem(toolkit.isEmpty() ? target : QStringLiteral("%1, Qt %2").arg(target, toolkit), data);
        index = m_target->count() - 1;
    }
    m_target->setCurrentIndex(index);
}

void ZelProjectConfigPage::reset()
{
    const ProjectSettings settings = ProjectSettings::read(m_project->projectConfiguration()->group(settingsGroupName()));
    m_target->clear();
    m_target->addItem(QStringLiteral("The service's first target"), QString());
    selectTarget(settings.target, settings.toolkit);
    m_excludes->setPlainText(settings.excludes.join(QLatin1Char('\n')));
    m_builds->setText(settings.buildsFolder);
}

void ZelProjectConfigPage::defaults()
{
    m_target->setCurrentIndex(0);
    m_excludes->clear();
    m_builds->setText(QStringLiteral("builds"));
    emit changed();
}

void ZelProjectConfigPage::apply()
{
    ProjectSettings settings;
    const QString data = m_target->currentData().toString();
    settings.target = data.section(QLatin1Char('|'), 0, 0);
    settings.toolkit = data.section(QLatin1Char('|'), 1);
    for (const QString& line : m_excludes->toPlainText().split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            settings.excludes << line.trimmed();
    }
    settings.buildsFolder = m_builds->text().trimmed();
    KConfigGroup group = m_project->projectConfiguration()->group(settingsGroupName());
    settings.write(group);
    group.sync();
}

void ZelProjectConfigPage::fetchTargets()
{
    ServiceConnection* connection = m_plugin->connection();
    const Verdict configured
        = connection->configure(ServiceSettings::read(KSharedConfig::openConfig()->group(settingsGroupName())));
    if (configured.failed()) {
        m_targetState->setText(configured.text);
        return;
    }
    m_refresh->setEnabled(false);
    m_targetState->setText(QStringLiteral("Asking %1…").arg(connection->settings().serviceUrl));
    auto failed = [this](const Verdict& verdict) {
        m_refresh->setEnabled(true);
        m_targetState->setText(verdict.text);
    };
    connection->signIn(this, [this, connection, failed] {
        auto* client = connection->client();
        const QString url = connection->serviceUrl(QStringLiteral("/properties"));
        connection->callSignedIn(this, [client, url](int id) { client->get(id, url); },
            [this, connection, failed](const ServiceAnswer& answer) {
                const Verdict verdict = verdictOf(answer, { QStringLiteral("build service"), QStringLiteral("listing the targets") },
                    connection->settings());
                if (verdict.failed()) {
                    failed(verdict);
                    return;
                }
                const QString chosen = m_target->currentData().toString();
                m_target->clear();
                m_target->addItem(QStringLiteral("The service's first target"), QString());
                const QList<BuildTarget> targets = targetsOf(connection->client(), answer);
                for (const BuildTarget& target : targets)
                    m_target->addItem(target.label(), targetData(target.key, target.toolkit));
                selectTarget(chosen.section(QLatin1Char('|'), 0, 0), chosen.section(QLatin1Char('|'), 1));
                m_refresh->setEnabled(true);
                m_targetState->setText(QStringLiteral("%1 targets offered").arg(targets.size()));
            }, failed);
    }, failed);
}
