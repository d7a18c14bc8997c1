#ifndef ZELBUILD_PASSWORDSOURCE_H
#define ZELBUILD_PASSWORDSOURCE_H

#include "settings.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

// Where the user's password comes from, without ever blocking: the file the
// settings name (for unattended use), else what this IDE session already
// knows, else the desktop's wallet (KWallet or the Secret Service, through
// QtKeychain's asynchronous jobs), else a question to the user, whose
// answer goes into the wallet. The plug-in keeps it nowhere else.
class PasswordSource : public QObject
{
    Q_OBJECT

public:
    using Got = std::function<void(const QString& password)>;
    using Failed = std::function<void(const QString& problem)>;

    explicit PasswordSource(QObject* parent = nullptr);
    ~PasswordSource() override;

    void fetch(const ServiceSettings& settings, const Got& got, const Failed& failed);
    // The service refused it: neither this session nor the wallet offers it again.
    void forget();

private:
    void readWallet();
    void ask();
    void writeWallet(const QString& password);
    void deliver(const QString& password);
    void fail(const QString& problem);
    QString walletKey() const;

    ServiceSettings m_settings;
    QString m_known;
    QString m_knownFor;
    Got m_got;
    Failed m_failed;
};

// The first line of a password file; false when it cannot be read.
bool readPasswordFile(const QString& path, QString& password);

#endif // ZELBUILD_PASSWORDSOURCE_H
