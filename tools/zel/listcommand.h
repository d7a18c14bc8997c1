#ifndef ZEL_LISTCOMMAND_H
#define ZEL_LISTCOMMAND_H

#include "command.h"

// zel list: sign in, list the user's builds at the service, newest first,
// those --state names, as many as --limit says.
class ListCommand : public Command
{
    Q_OBJECT

public:
    explicit ListCommand(Session& session, QObject* parent = nullptr);

protected:
    void begin() override;

private:
    QVariantList chosen(const QVariantList& builds) const;
    void show(const QVariantList& projects);
    void showTable(const QVariantList& projects);
};

#endif // ZEL_LISTCOMMAND_H
