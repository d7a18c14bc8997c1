#ifndef ZEL_STATUSCOMMAND_H
#define ZEL_STATUSCOMMAND_H

#include "command.h"

// zel status ID: sign in, show the state, log and files of an earlier build.
class StatusCommand : public Command
{
    Q_OBJECT

public:
    explicit StatusCommand(Session& session, QObject* parent = nullptr);

protected:
    void begin() override;
    QString interruptedNote() const override;

private:
    // `line` says the state, unless the follower has said it.
    void show(const BuildState& state, const QString& line);
};

#endif // ZEL_STATUSCOMMAND_H
