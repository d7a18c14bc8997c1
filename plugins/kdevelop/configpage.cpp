#include "configpage.h"

#include "connectioncheck.h"
#include "settings.h"
#include "zelbuildsettings.h"

#include <KLocalizedString>
#include <KUrlRequester>

#include <QComboBox>
#include <QFormLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

void storeAsPath(KUrlRequester* field)
{
    field->setProperty("kcfg_property", QByteArrayLiteral("text"));
}

ZelConfigPage::ZelConfigPage(KDevelop::IPlugin* plugin, QWidget* parent)
    : KDevelop::ConfigPage(plugin, ZelBuildSettings::self(), parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    m_service = addLine(form, QStringLiteral("ServiceUrl"), i18n("Build service URL:"),
        QStringLiteral("https://build.example.com"));
    m_portal = addLine(
        form, QStringLiteral("PortalUrl"), i18n("Portal URL:"), i18n("the service URL + /sso"));
    m_user = addLine(form, QStringLiteral("User"), i18n("User:"));
    m_passwordFile = addFile(form, QStringLiteral("PasswordFile"), i18n("Password file:"),
        i18n("none: the wallet keeps the password, asked for once"));
    m_caFile = addFile(form, QStringLiteral("CaFile"), i18n("CA certificate file:"),
        i18n("the system's authorities"));
    m_proxy = new QComboBox(this);
    m_proxy->setObjectName(QStringLiteral("kcfg_Proxy"));
    m_proxy->setEditable(true);
    m_proxy->addItems({ QStringLiteral("none"), QStringLiteral("system") });
    m_proxy->setToolTip(i18n("none, system, or HOST:PORT"));
    // The text is the setting, typed or picked from the list alike.
    m_proxy->setProperty("kcfg_property", QByteArrayLiteral("currentText"));
    form->addRow(i18n("Proxy:"), m_proxy);
    m_proxyUser = addLine(form, QStringLiteral("ProxyUser"), i18n("Proxy user:"));
    m_proxyPasswordFile = addFile(form, QStringLiteral("ProxyPasswordFile"),
        i18n("Proxy password file:"), i18n("none: asked for when the proxy wants it"));
    m_transferTimeout
        = addSeconds(form, QStringLiteral("TransferTimeout"), i18n("Transfer time-out:"));
    m_transferTimeout->setToolTip(i18n("How long a transfer may stall"));
    m_buildTimeout = addSeconds(form, QStringLiteral("BuildTimeout"), i18n("Build time-out:"));
    m_buildTimeout->setToolTip(
        i18n("How long a build is followed before the IDE lets it go on alone"));
    m_check = new QPushButton(
        QIcon::fromTheme(QStringLiteral("network-connect")), i18n("Check connection"), this);
    m_check->setObjectName(QStringLiteral("checkConnection"));
    m_results = new QListWidget(this);
    m_results->setObjectName(QStringLiteral("checkResults"));
    // A failed check's reason is a sentence or two: it wraps instead of running off the page.
    m_results->setWordWrap(true);
    m_results->setResizeMode(QListView::Adjust);
    m_results->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    const QStringList overrides = ServiceSettings::environmentOverrides();
    if (!overrides.isEmpty()) {
        auto* note = new QLabel(i18n("Set in the environment, and used in place of the fields: %1",
                                    overrides.join(QStringLiteral(", "))),
            this);
        note->setObjectName(QStringLiteral("environmentNote"));
        note->setWordWrap(true);
        layout->addWidget(note);
    }
    layout->addWidget(m_check);
    layout->addWidget(m_results);
    connect(m_check, &QPushButton::clicked, this, &ZelConfigPage::checkConnection);
}

QLineEdit* ZelConfigPage::addLine(
    QFormLayout* form, const QString& key, const QString& label, const QString& placeholder)
{
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QStringLiteral("kcfg_") + key);
    edit->setPlaceholderText(placeholder);
    form->addRow(label, edit);
    return edit;
}

KUrlRequester* ZelConfigPage::addFile(
    QFormLayout* form, const QString& key, const QString& label, const QString& placeholder)
{
    auto* file = new KUrlRequester(this);
    file->setObjectName(QStringLiteral("kcfg_") + key);
    file->setMode(KFile::File | KFile::ExistingOnly | KFile::LocalOnly);
    file->setPlaceholderText(placeholder);
    storeAsPath(file);
    form->addRow(label, file);
    return file;
}

QSpinBox* ZelConfigPage::addSeconds(QFormLayout* form, const QString& key, const QString& label)
{
    auto* seconds = new QSpinBox(this);
    seconds->setObjectName(QStringLiteral("kcfg_") + key);
    seconds->setSuffix(i18nc("seconds", " s"));
    form->addRow(label, seconds);
    return seconds;
}

QString ZelConfigPage::name() const
{
    return i18n("Remote Build");
}

QString ZelConfigPage::fullName() const
{
    return i18n("Configure the Remote Build Service");
}

QIcon ZelConfigPage::icon() const
{
    return QIcon::fromTheme(QStringLiteral("run-build"));
}

ServiceSettings ZelConfigPage::shownSettings() const
{
    ServiceSettings settings;
    settings.serviceUrl = m_service->text().trimmed();
    settings.portalUrl = m_portal->text().trimmed();
    settings.user = m_user->text().trimmed();
    settings.passwordFile = m_passwordFile->text().trimmed();
    settings.caFile = m_caFile->text().trimmed();
    settings.proxy = m_proxy->currentText().trimmed();
    settings.proxyUser = m_proxyUser->text().trimmed();
    settings.proxyPasswordFile = m_proxyPasswordFile->text().trimmed();
    settings.transferTimeoutSec = m_transferTimeout->value();
    settings.buildTimeoutSec = m_buildTimeout->value();
    return settings;
}

void ZelConfigPage::reset()
{
    // What kdeveloprc holds now, which a build, a script or another page may have changed.
    configSkeleton()->load();
    KDevelop::ConfigPage::reset();
}

void ZelConfigPage::checkConnection()
{
    delete m_running;
    m_results->clear();
    m_check->setEnabled(false);
    // What a build would use: the fields, where the environment does not say otherwise.
    m_running = new ConnectionCheck(shownSettings().withEnvironment(), this);
    connect(m_running, &ConnectionCheck::checked, this,
        [this](const QString& name, bool passed, const QString& detail) {
            auto* item
                = new QListWidgetItem(QIcon::fromTheme(passed ? QStringLiteral("dialog-ok")
                                                              : QStringLiteral("dialog-error")),
                    i18nc("check: passed (detail)", "%1: %2 (%3)", name,
                        passed ? i18n("passed") : i18n("failed"), detail),
                    m_results);
            item->setToolTip(detail);
        });
    connect(m_running, &ConnectionCheck::finished, this, [this] {
        m_check->setEnabled(true);
        m_running->deleteLater();
    });
    m_running->start();
}
