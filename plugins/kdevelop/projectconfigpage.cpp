#include "projectconfigpage.h"

#include "configpage.h"
#include "serviceconnection.h"
#include "settings.h"
#include "targets.h"
#include "zelbuildplugin.h"

#include <zelnetworkaccessmanager.h>

#include <interfaces/iproject.h>
#include <util/path.h>

#include <KLocalizedString>
#include <KUrlRequester>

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

ZelProjectConfigPage::ZelProjectConfigPage(
    ZelBuildPlugin* plugin, const KDevelop::ProjectConfigOptions& options, QWidget* parent)
    : ProjectConfigPage<ZelBuildProjectSettings>(plugin, options, parent)
    , m_plugin(plugin)
    , m_target(new QComboBox(this))
    , m_refresh(new QPushButton(
          QIcon::fromTheme(QStringLiteral("view-refresh")), i18n("Ask the service"), this))
    , m_targetState(new QLabel(this))
    , m_excludes(new QPlainTextEdit(this))
    , m_cmakeOptions(new QPlainTextEdit(this))
    , m_builds(new KUrlRequester(this))
{
    m_target->setObjectName(QStringLiteral("target"));
    m_refresh->setObjectName(QStringLiteral("refreshTargets"));
    m_targetState->setObjectName(QStringLiteral("targetState"));
    m_targetState->setWordWrap(true);
    m_excludes->setObjectName(QStringLiteral("excludes"));
    m_excludes->setPlaceholderText(i18n("one pattern a line, e.g. *.log, ./notes.txt or data/"));
    m_cmakeOptions->setObjectName(QStringLiteral("cmakeOptions"));
    m_cmakeOptions->setPlaceholderText(i18n("one NAME=VALUE a line, e.g. BUILD_SHARED_LIBS=ON"));
    auto* buildType = new QLineEdit(this);
    buildType->setObjectName(QStringLiteral("kcfg_BuildType"));
    buildType->setPlaceholderText(i18n("the target's (Release)"));
    m_builds->setObjectName(QStringLiteral("kcfg_BuildsFolder"));
    m_builds->setMode(KFile::Directory | KFile::LocalOnly);
    m_builds->setStartDir(project()->path().toUrl());
    m_builds->setToolTip(i18n("Relative to the project, or absolute"));
    storeAsPath(m_builds);
    auto* form = new QFormLayout(this);
    auto* targetRow = new QHBoxLayout;
    targetRow->addWidget(m_target, 1);
    targetRow->addWidget(m_refresh);
    form->addRow(i18n("Target:"), targetRow);
    form->addRow(QString(), m_targetState);
    form->addRow(i18n("Leave out:"), m_excludes);
    form->addRow(i18n("Builds folder:"), m_builds);
    form->addRow(i18n("Build type:"), buildType);
    form->addRow(i18n("CMake options:"), m_cmakeOptions);
    connect(m_refresh, &QPushButton::clicked, this, &ZelProjectConfigPage::fetchTargets);
    connect(m_target, QOverload<int>::of(&QComboBox::activated), this, &ZelProjectConfigPage::changed);
    connect(m_excludes, &QPlainTextEdit::textChanged, this, &ZelProjectConfigPage::changed);
    connect(m_cmakeOptions, &QPlainTextEdit::textChanged, this, &ZelProjectConfigPage::changed);
}

QString ZelProjectConfigPage::name() const
{
    return i18n("Remote Build");
}

QString ZelProjectConfigPage::fullName() const
{
    return i18n("Remote Build of This Project");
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
        m_target->addItem(toolkit.isEmpty()
                ? target
                : i18nc("target, toolkit version", "%1, Qt %2", target, toolkit),
            data);
        index = m_target->count() - 1;
    }
    m_target->setCurrentIndex(index);
}

QStringList ZelProjectConfigPage::linesOf(const QPlainTextEdit* edit)
{
    QStringList lines;
    for (const QString& line : edit->toPlainText().split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            lines << line.trimmed();
    }
    return lines;
}

void ZelProjectConfigPage::reset()
{
    ProjectConfigPage<ZelBuildProjectSettings>::reset();
    const ZelBuildProjectSettings* stored = ZelBuildProjectSettings::self();
    m_target->clear();
    m_target->addItem(i18n("The service's first target"), QString());
    selectTarget(stored->target(), stored->toolkit());
    const QSignalBlocker quiet(m_excludes);
    m_excludes->setPlainText(stored->excludes().join(QLatin1Char('\n')));
    const QSignalBlocker quietOptions(m_cmakeOptions);
    m_cmakeOptions->setPlainText(stored->cMakeOptions().join(QLatin1Char('\n')));
}

void ZelProjectConfigPage::defaults()
{
    ProjectConfigPage<ZelBuildProjectSettings>::defaults();
    m_target->setCurrentIndex(0);
    m_excludes->clear();
    m_cmakeOptions->clear();
    emit changed();
}

void ZelProjectConfigPage::apply()
{
    ProjectConfigPage<ZelBuildProjectSettings>::apply();
    ZelBuildProjectSettings* stored = ZelBuildProjectSettings::self();
    const QString data = m_target->currentData().toString();
    stored->setTarget(data.section(QLatin1Char('|'), 0, 0));
    stored->setToolkit(data.section(QLatin1Char('|'), 1));
    stored->setExcludes(linesOf(m_excludes));
    stored->setCMakeOptions(linesOf(m_cmakeOptions));
    stored->save();
}

void ZelProjectConfigPage::fetchTargets()
{
    ServiceConnection* connection = m_plugin->connection();
    const Verdict configured = connection->configure(ServiceSettings::read());
    if (configured.failed()) {
        m_targetState->setText(configured.text);
        return;
    }
    m_refresh->setEnabled(false);
    m_targetState->setText(i18n("Asking %1…", connection->settings().serviceUrl));
    auto failed = [this](const Verdict& verdict) {
        m_refresh->setEnabled(true);
        m_targetState->setText(verdict.text);
    };
    connection->signIn(
        this,
        [this, connection, failed] {
            auto* client = connection->client();
            const QString url = connection->serviceUrl(QStringLiteral("/properties"));
            connection->callSignedIn(
                this, [client, url](int id) { client->get(id, url); },
                [this, connection, failed](const ServiceAnswer& answer) {
                    const Verdict verdict = verdictOf(answer,
                        { QStringLiteral("build service"), QStringLiteral("listing the targets") },
                        connection->settings());
                    if (verdict.failed()) {
                        failed(verdict);
                        return;
                    }
                    const QString chosen = m_target->currentData().toString();
                    m_target->clear();
                    m_target->addItem(i18n("The service's first target"), QString());
                    const QList<BuildTarget> targets = targetsOf(connection->client(), answer);
                    for (const BuildTarget& target : targets)
                        m_target->addItem(target.label(), targetData(target.key, target.toolkit));
                    selectTarget(chosen.section(QLatin1Char('|'), 0, 0),
                        chosen.section(QLatin1Char('|'), 1));
                    m_refresh->setEnabled(true);
                    m_targetState->setText(
                        i18np("%1 target offered", "%1 targets offered", targets.size()));
                },
                failed);
        },
        failed);
}
