#ifndef ZEL_CHECKCOMMAND_H
#define ZEL_CHECKCOMMAND_H

#include "command.h"

#include <QJsonObject>

class QTcpSocket;

// zel check: probe, proxy, TLS and sign-in, each passed or failed with the
// reason; one after the other, each on its own signal.
class CheckCommand : public Command
{
    Q_OBJECT

public:
    explicit CheckCommand(Session& session, QObject* parent = nullptr);

protected:
    void begin() override;

private:
    void probe();
    void checkProxy();
    void checkTls();
    void checkSignIn();
    void report(const QString& name, bool passed, const QString& detail);
    void conclude();
    // A socket step ends once: by an answer line (when answered is given),
    // by an error, or by its time limit.
    void watch(QTcpSocket* socket, const std::function<void(QTcpSocket*)>& connected,
               const std::function<void(QTcpSocket*)>& answered,
               const std::function<void(const QString&)>& failed);

    QJsonObject m_checks;
    bool m_allPassed = true;
    int m_firstFailure = ExitOk;
};

#endif // ZEL_CHECKCOMMAND_H
