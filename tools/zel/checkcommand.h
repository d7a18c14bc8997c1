#ifndef ZEL_CHECKCOMMAND_H
#define ZEL_CHECKCOMMAND_H

#include "command.h"

#include <QJsonObject>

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

    QJsonObject m_checks;
    bool m_allPassed = true;
    int m_firstFailure = ExitOk;
};

#endif // ZEL_CHECKCOMMAND_H
