#ifndef ZELBUILD_TARGETS_H
#define ZELBUILD_TARGETS_H

#include <QList>
#include <QString>

struct ServiceAnswer;

namespace ZelNameSpace {
namespace Internal {
class ZelNetworkAccessManager;
}
} // namespace ZelNameSpace

// One target and toolkit version the build service offers.
struct BuildTarget
{
    QString key;         // the service's os key
    QString title;
    QString toolkit;
    QString selection;   // pSet[os]=KEY&pSet[qt]=VERSION, for the upload URL

    QString label() const;
};

// Every target of a properties reply with every toolkit version it offers,
// targets in the service's order, each one's first version first.
QList<BuildTarget> targetsOf(ZelNameSpace::Internal::ZelNetworkAccessManager* client, const ServiceAnswer& answer);

#endif // ZELBUILD_TARGETS_H
