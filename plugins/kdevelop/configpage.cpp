/*
 * Lets the user edit the connection settings of the build service, store them and try them out.
 * Settings travel as one ServiceSettings value: show() puts it into the fields and shownSettings()
 * reads it back, while reset() and apply() link these two to the shared KDE configuration. The
 * connection check takes the values in the fields, saved or not, with the environment laid over
 * them, and lists its results as they arrive. A new setting therefore needs a field, a line in
 * show() and a line in shownSettings().
 */
#include "configpage.h"

#include "connectioncheck.h"
#include "settings.h"

#include <KConfigGroup>
#include <KSharedConfig>

#include <QComboBox>
#include <QFormLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

ZelConfigPage::ZelConfigPage(KDevelop::IPlugin* plugin, QWidget* parent)
    : KDevelop::ConfigPage(plugin, nullptr, parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    setLayout(layout);
    m_service = addField(QStringLiteral("service"), QStringLiteral("Build service URL:"), QStringLiteral("https://build.example.com"));
    m_portal = addField(QStringLiteral("portal"), QStringLiteral("Portal URL:"), QStringLiteral("the service URL + /sso"));
    m_user = addField(QStringLiteral("user"), QStringLiteral("User:"));
    m_passwordFile = addField(QStringLiteral("passwordFile"), QStringLiteral("Password file:"),
        QStringLiteral("none: the wallet keeps the password, asked for once"));
    m_caFile = addField(QStringLiteral("caFile"), QStringLiteral("CA certificate file:"), QStringLiteral("the system's authorities"));
    m_proxy = new QComboBox(this);
    m_proxy->setObjectName(QStringLiteral("proxy"));
    m_proxy->setEditable(true);
    m_proxy->addItems({ QStringLiteral("none"), QStringLiteral("system") });
    m_proxy->setToolTip(QStringLiteral("none, system, or HOST:PORT"));
    m_proxyUser = addField(QStringLiteral("proxyUser"), QStringLiteral("Proxy user:"));
    m_proxyPasswordFile = addField(QStringLiteral("proxyPasswordFile"), QStringLiteral("Proxy password file:"));
    m_transferTimeout = new QSpinBox(this);
    m_transferTimeout->setObjectName(QStringLiteral("transferTimeout"));
    // setValue() clamps to this range, so a stored 0 is shown as 1, and the next apply() writes 1.
    m_transferTimeout->setRange(1, 3600);
    m_transferTimeout->setSuffix(QStringLiteral(" s"));
    // addField() only creates the edits; the rows are added here, in the order they appear, with
    // the accessible name reused as the label.
    for (QLineEdit* edit : { m_service, m_portal, m_user, m_passwordFile, m_caFile })
        form->addRow(edit->accessibleName(), edit);
    form->addRow(QStringLiteral("Proxy:"), m_proxy);
    form->addRow(m_proxyUser->accessibleName(), m_proxyUser);
    form->addRow(m_proxyPasswordFile->accessibleName(), m_proxyPasswordFile);
    form->addRow(QStringLiteral("Transfer time-out:"), m_transferTimeout);
    m_check = new QPushButton(QIcon::fromTheme(QStringLiteral("network-connect")), QStringLiteral("Check connection"), this);
    m_check->setObjectName(QStringLiteral("checkConnection"));
    m_results = new QListWidget(this);
    m_results->setObjectName(QStringLiteral("checkResults"));
    // Read once, when the page is built; without overrides no note is created.
    const QStringList overrides = ServiceSettings::environmentOverrides();
    if (!overrides.isEmpty()) {
        auto* note = new QLabel(QStringLiteral("Set in the environment, and used in place of the fields: %1")
                                    .arg(overrides.join(QStringLiteral(", "))), this);
        note->setObjectName(QStringLiteral("environmentNote"));
        note->setWordWrap(true);
        layout->addWidget(note);
    }
    layout->addWidget(m_check);
    layout->addWidget(m_results);
    connect(m_check, &QPushButton::clicked, this, &ZelConfigPage::checkConnection);
    // The search is recursive and so also finds the line edit inside the editable proxy box.
    // textEdited fires for typing only, so filling the fields from code does not report a change
    // through it.
    for (QLineEdit* edit : findChildren<QLineEdit*>())
        connect(edit, &QLineEdit::textEdited, this, &ZelConfigPage::changed);
    // valueChanged has two overloads in Qt 5, so the int one is picked by name.
    connect(m_transferTimeout, QOverload<int>::of(&QSpinBox::valueChanged), this, &ZelConfigPage::changed);
    // Comes last because it writes to every field, so all of them must exist by now.
    reset();
}

// The page is the parent and deletes the edit. The caller must still place it in the form.
QLineEdit* ZelConfigPage::addField(const QString& name, const QString& label, const QString& placeholder)
{
    auto* edit = new QLineEdit(this);
    edit->setObjectName(name);
    edit->setAccessibleName(label);
    edit->setPlaceholderText(placeholder);
    return edit;
}

QString ZelConfigPage::name() const
{
    return QStringLiteral("Remote Build");
}

QString ZelConfigPage::fullName() const
{
    return QStringLiteral("Configure the Remote Build Service");
}

QIcon ZelConfigPage::icon() const
{
    return QIcon::fromTheme(QStringLiteral("run-build"));
}

ServiceSettings ZelConfigPage::shownSettings() const
{
    ServiceSettings settings;
    // Text fields are trimmed, so a pasted space or line end does not become part of a URL or
    // path.
    settings.serviceUrl = m_service->text().trimmed();
    settings.portalUrl = m_portal->text().trimmed();
    settings.user = m_user->text().trimmed();
    settings.passwordFile = m_passwordFile->text().trimmed();
    settings.caFile = m_caFile->text().trimmed();
    settings.proxy = m_proxy->currentText().trimmed();
    settings.proxyUser = m_proxyUser->text().trimmed();
    settings.proxyPasswordFile = m_proxyPasswordFile->text().trimmed();
    settings.transferTimeoutSec = m_transferTimeout->value();
    return settings;
}

// Fills the fields and stores nothing; it is not QWidget::show().
void ZelConfigPage::show(const ServiceSettings& settings)
{
    m_service->setText(settings.serviceUrl);
    m_portal->setText(settings.portalUrl);
    m_user->setText(settings.user);
    m_passwordFile->setText(settings.passwordFile);
    m_caFile->setText(settings.caFile);
    // The box is editable, so a HOST:PORT that is not among its items is shown as well.
    m_proxy->setCurrentText(settings.proxy);
    m_proxyUser->setText(settings.proxyUser);
    m_proxyPasswordFile->setText(settings.proxyPasswordFile);
    m_transferTimeout->setValue(settings.transferTimeoutSec);
}

void ZelConfigPage::apply()
{
    KConfigGroup group = KSharedConfig::openConfig()->group(settingsGroupName());
    ServiceSettings settings = shownSettings();
    // The page has no field for the build time-out, so shownSettings() leaves it at its default.
    // Taking over the stored value keeps apply() from overwriting it.
    settings.buildTimeoutSec = ServiceSettings::fromConfig(group).buildTimeoutSec;
    settings.write(group);
    // Writes the group to disk now rather than when the shared configuration is next synced.
    group.sync();
}

void ZelConfigPage::reset()
{
    show(ServiceSettings::fromConfig(KSharedConfig::openConfig()->group(settingsGroupName())));
}

void ZelConfigPage::defaults()
{
    // Only the fields change here; the stored settings stay until apply(). The signal is sent by
    // hand because setText() does not emit textEdited.
    show(ServiceSettings());
    emit changed();
}

void ZelConfigPage::checkConnection()
{
    // Deleting the earlier check also drops its connections, so none of its results can land in
    // the list cleared next.
    delete m_running;
    m_results->clear();
    // Stays disabled until finished(), so a second click cannot start another check meanwhile.
    m_check->setEnabled(false);
    // What a build would use: the fields, where the environment does not say otherwise.
    m_running = new ConnectionCheck(shownSettings().withEnvironment(), this);
    connect(m_running, &ConnectionCheck::checked, this, [this](const QString& name, bool passed, const QString& detail) {
        // Given the list as parent, the item adds itself at the end and is owned by the list,
        // which clear() then empties.
        auto* item = new QListWidgetItem(QIcon::fromTheme(passed ? QStringLiteral("dialog-ok") : QStringLiteral("dialog-error")),
            QStringLiteral("%1: %2 (%3)").arg(name, passed ? QStringLiteral("passed") : QStringLiteral("failed"), detail),
            m_results);
        item->setToolTip(detail);
    });
    connect(m_running, &ConnectionCheck::finished, this, [this] {
        m_check->setEnabled(true);
        // This runs inside a signal of the check itself, so deletion waits for the event loop; a
        // plain delete would destroy the sender while it is still emitting.
        m_running->deleteLater();
    });
    // Started only after both connections are made, so even a result reported at once is shown.
    m_running->start();
}
