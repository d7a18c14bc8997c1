#include "buildid.h"

#include <QRegularExpression>

bool isWholeBuildId(const QString& given)
{
    static const QRegularExpression whole(QStringLiteral("^[0-9a-f]{32}$"));
    return whole.match(given).hasMatch();
}

QString matchBuildId(
    const QString& given, const QStringList& ids, const QString& user, QString& problem)
{
    if (ids.contains(given))
        return given;
    QStringList candidates;
    for (const QString& id : ids) {
        if (id.startsWith(given, Qt::CaseInsensitive))
            candidates << id;
    }
    if (candidates.isEmpty()) {
        problem
            = QStringLiteral("no build of %1 has an id starting '%2' (zel list shows your builds)")
                  .arg(user, given);
        return QString();
    }
    if (given.size() < kShortestBuildIdPrefix) {
        problem = QStringLiteral(
            "'%1' is too short to name a build: give at least %2 characters of its id")
                      .arg(given)
                      .arg(kShortestBuildIdPrefix);
        return QString();
    }
    if (candidates.size() > 1) {
        problem = QStringLiteral("'%1' starts the ids of %2 builds: %3; give more of the id")
                      .arg(given)
                      .arg(candidates.size())
                      .arg(candidates.join(QStringLiteral(", ")));
        return QString();
    }
    return candidates.first();
}
