#ifndef ZEL_CONFIGCOMMAND_H
#define ZEL_CONFIGCOMMAND_H

#include "command.h"

// zel config: each setting, its value and where the value came from.
class ConfigCommand : public Command
{
    Q_OBJECT

public:
    explicit ConfigCommand(Session& session, QObject* parent = nullptr);

protected:
    void begin() override;
};

#endif // ZEL_CONFIGCOMMAND_H
