#ifndef ZEL_CANCELCOMMAND_H
#define ZEL_CANCELCOMMAND_H

#include "command.h"

// zel cancel ID: sign in, ask the service to stop the build, and wait until
// it has stopped.
class CancelCommand : public Command
{
    Q_OBJECT

public:
    explicit CancelCommand(Session& session, QObject* parent = nullptr);

protected:
    void begin() override;

private:
    void askToCancel();
    void answered(const Answer& answer);
    void ended(const BuildState& state);
};

#endif // ZEL_CANCELCOMMAND_H
