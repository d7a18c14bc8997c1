#ifndef ZEL_TARGETSCOMMAND_H
#define ZEL_TARGETSCOMMAND_H

#include "command.h"

// zel targets: sign in, list the targets the build service offers.
class TargetsCommand : public Command
{
    Q_OBJECT

public:
    explicit TargetsCommand(Session& session, QObject* parent = nullptr);

protected:
    void begin() override;

private:
    void show(const QList<Target>& targets);
    void showTable(const QList<Target>& targets);
};

#endif // ZEL_TARGETSCOMMAND_H
