#ifndef ZELBUILD_CONFIGPAGE_H
#define ZELBUILD_CONFIGPAGE_H

#include <interfaces/configpage.h>

#include <QPointer>

class ConnectionCheck;
class KUrlRequester;
class QComboBox;
class QFormLayout;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
struct ServiceSettings;

// Configure KDevelop > Remote Build: the service, the portal, the user, TLS
// trust, the proxy, the time-outs, and a check of them all. Its fields are
// the kcfg_ widgets of the ZelBuildSettings skeleton (kdeveloprc); the
// password never is stored there (the wallet holds it, or the password
// file named here).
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
    void reset() override;
    void checkConnection();

private:
    QLineEdit* addLine(QFormLayout* form, const QString& key, const QString& label,
        const QString& placeholder = QString());
    KUrlRequester* addFile(
        QFormLayout* form, const QString& key, const QString& label, const QString& placeholder);
    QSpinBox* addSeconds(QFormLayout* form, const QString& key, const QString& label);

    QLineEdit* m_service;
    QLineEdit* m_portal;
    QLineEdit* m_user;
    KUrlRequester* m_passwordFile;
    KUrlRequester* m_caFile;
    QComboBox* m_proxy;
    QLineEdit* m_proxyUser;
    KUrlRequester* m_proxyPasswordFile;
    QSpinBox* m_transferTimeout;
    QSpinBox* m_buildTimeout;
    QPushButton* m_check;
    QListWidget* m_results;
    QPointer<ConnectionCheck> m_running;
};

// A file field of a settings page that KConfigXT keeps as a plain path
// (its text, whose NOTIFY marks the page changed), not as a URL.
void storeAsPath(KUrlRequester* field);

#endif // ZELBUILD_CONFIGPAGE_H
