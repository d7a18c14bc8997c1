#ifndef ZELBUILD_CONNECTIONCHECK_H
#define ZELBUILD_CONNECTIONCHECK_H

#include "settings.h"

#include <QObject>
#include <QString>

class QTcpSocket;
class ServiceConnection;

// The checks zel check runs, for the settings page's "Check connection":
// the service's port (probe), the proxy (a tunnel to the service), TLS (the
// certificate trusted) and the sign-in, in turn; each ends in checked(),
// the whole in finished(). A client of its own: the IDE session's sign-in
// is left alone.
class ConnectionCheck : public QObject
{
    Q_OBJECT

public:
    explicit ConnectionCheck(const ServiceSettings& settings, QObject* parent = nullptr);

    void start();

signals:
    void checked(const QString& name, bool passed, const QString& detail);
    void finished(bool allPassed);

private:
    void probe();
    void checkProxy();
    void proxyAnswered(QTcpSocket* socket);
    void checkTls();
    void checkSignIn();
    void report(const QString& name, bool passed, const QString& detail);

    ServiceSettings m_settings;
    ServiceConnection* m_connection;
    bool m_allPassed = true;
};

#endif // ZELBUILD_CONNECTIONCHECK_H
