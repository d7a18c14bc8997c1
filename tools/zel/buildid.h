#ifndef ZEL_BUILDID_H
#define ZEL_BUILDID_H

#include <QString>
#include <QStringList>

// The fewest characters of an id that name a build: fewer would let a slip
// of one key pick some build at random.
constexpr int kShortestBuildIdPrefix = 4;

// Whether `given` is an id as the service makes them (32 hex digits), to
// be used as it is.
bool isWholeBuildId(const QString& given);

// The one of `ids` (the user's builds) that `given` names: an id itself, or
// the start of exactly one id, at least kShortestBuildIdPrefix characters
// long. Empty with the reason in `problem` otherwise (too short, unknown,
// or the start of several, which are named).
QString matchBuildId(
    const QString& given, const QStringList& ids, const QString& user, QString& problem);

#endif // ZEL_BUILDID_H
