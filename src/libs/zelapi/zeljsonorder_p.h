#ifndef ZELJSONORDER_P_H
#define ZELJSONORDER_P_H

#include <QString>
#include <QStringList>

namespace ZelNameSpace {
namespace Internal {

// The member names of the object that a JSON text holds at a path of member
// names, in the order the text gives them. Script engines do not all keep
// that order (QJSEngine lists integer-like names first), while the order of
// a reply's targets is the order of its text. As JSON.parse does, a name
// given twice counts where it first stands and its last value counts.
// Empty when the path leads to no object or the text is not JSON.
QStringList memberNamesInTextOrder(const QString& json, const QStringList& path);

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELJSONORDER_P_H
