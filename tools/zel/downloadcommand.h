#ifndef ZEL_DOWNLOADCOMMAND_H
#define ZEL_DOWNLOADCOMMAND_H

#include "command.h"

// zel download ID: sign in, download the result of an earlier, finished build.
class DownloadCommand : public Command
{
    Q_OBJECT

public:
    explicit DownloadCommand(Session& session, QObject* parent = nullptr);

protected:
    void begin() override;

private:
    void download(const BuildState& state);
};

#endif // ZEL_DOWNLOADCOMMAND_H
