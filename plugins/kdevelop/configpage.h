#ifndef ZELBUILD_CONFIGPAGE_H
#define ZELBUILD_CONFIGPAGE_H

#include <interfaces/configpage.h>

#include <QPointer>

class ConnectionCheck;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
struct ServiceSettings;

// Configure KDevelop > Remote Build: the service, the portal, the user, TLS
// trust, the proxy, and a check of them all. Stored in kdeveloprc; the
// password never is (the wallet holds it, or the password file named here).
class ZelConfigPage : public KDevelop::ConfigPage
{
    Q_OBJECT

public:
    ZelConfigPage(KDevelop::IPlugin* plugin, QWidget* parent);

    QString name() const override;
    QString fullName() const override;
    QIcon icon() const override;

    // What the fields say now, stored or not.
    ServiceSettings shownSettings() const;

public Q_SLOTS:
    void apply() override;
    void reset() override;
    void defaults() override;
    void checkConnection();

private:
    void show(const ServiceSettings& settings);
    QLineEdit* addField(const QString& name, const QString& label, const QString& placeholder = QString());

    QLineEdit* m_service;
    QLineEdit* m_portal;
    QLineEdit* m_user;
    QLineEdit* m_passwordFile;
    QLineEdit* m_caFile;
    QComboBox* m_proxy;
    QLineEdit* m_proxyUser;
    QLineEdit* m_proxyPasswordFile;
    QSpinBox* m_transferTimeout;
    QPushButton* m_check;
    QListWidget* m_results;
    QPointer<ConnectionCheck> m_running;
};

#endif // ZELBUILD_CONFIGPAGE_H
