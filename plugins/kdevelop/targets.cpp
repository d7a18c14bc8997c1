/*
 * Turns the service's properties reply into a flat list of target and toolkit pairs. The client's
 * parser supplies one ready selection per target, and the reply's JSON map adds the other versions
 * of that target.
 */
#include "targets.h"

#include "serviceanswer.h"
#include "servicetext.h"

#include <zelnetworkaccessmanager.h>

#include <QJsonObject>
#include <QRegularExpression>

QString BuildTarget::label() const
{
    return QStringLiteral("%1, Qt %2").arg(title, toolkit);
}

QList<BuildTarget> targetsOf(ZelNameSpace::Internal::ZelNetworkAccessManager* client, const ServiceAnswer& answer)
{
    // pSet[os]=linux&pSet[qt]=6.5 gives key linux and version 6.5. Without a match both captures
    // are empty, and the entry still keeps its title and selection.
    static const QRegularExpression keys(QStringLiteral("^pSet\\[os\\]=(.*)&pSet\\[qt\\]=(.*)$"));
    const QJsonObject systems = answer.json().value(QStringLiteral("map")).toObject().value(QStringLiteral("os")).toObject();
    QList<BuildTarget> targets;
    for (const auto& pair : client->parsePropertiesReply(answer.message)) {
        const QRegularExpressionMatch match = keys.match(pair.second);
        const BuildTarget first { match.captured(1), utf8FromByteText(pair.first), match.captured(2), pair.second };
        targets << first;
        const QJsonObject versions = systems.value(first.key).toObject().value(QStringLiteral("qt")).toObject();
        for (const QString& version : versions.keys()) {
            // The parser's version is in the list already and would appear twice. With 6.5 first
            // and the versions 5.15, 6.2 and 6.5, the result is 6.5, 5.15, 6.2.
            if (version != first.toolkit)
                targets << BuildTarget { first.key, first.title, version,
                    QStringLiteral("pSet[os]=%1&pSet[qt]=%2").arg(first.key, version) };
        }
    }
    return targets;
}
