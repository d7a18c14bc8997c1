#ifndef ZELJSONORDER_P_H
#define ZELJSONORDER_P_H

#include <QHash>
#include <QString>
#include <QStringList>

namespace ZelNameSpace {
namespace Internal {

// The member names of the object that a JSON text holds at a path of member
// names, in the order the text gives them, and for each of them the names of
// its own member `inner` (when that is an object), in the same way. Script
// engines do not all keep that order (QJSEngine lists integer-like names
// first), while the order of a reply's targets is the order of its text. As
// JSON.parse does, a name given twice counts where it first stands and its
// last value counts. Nothing is found where the path leads to no object or
// the text is not JSON. One pass over the text, however many members.
struct JsonMemberOrder
{
    QStringList names;
    QHash<QString, QStringList> innerNames;
};

JsonMemberOrder memberOrderInText(
    const QString& json, const QStringList& path, const QString& inner = QString());

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELJSONORDER_P_H
