#ifndef ZEL_LISTCOMMAND_H
#define ZEL_LISTCOMMAND_H

#include "command.h"

// zel list: sign in, list the user's builds at the service, newest first.
class ListCommand : public Command
{
    Q_OBJECT

public:
    explicit ListCommand(Session& session, QObject* parent = nullptr);

protected:
    void begin() override;

private:
    void show(const Answer& answer);
};

#endif // ZEL_LISTCOMMAND_H
