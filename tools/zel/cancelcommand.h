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
    // `followed`: the follower's last status line has said how the build ended.
    void ended(const BuildState& state, bool followed);
};

#endif // ZEL_CANCELCOMMAND_H
