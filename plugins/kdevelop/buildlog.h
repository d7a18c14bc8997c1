#ifndef ZELBUILD_BUILDLOG_H
#define ZELBUILD_BUILDLOG_H

#include <QString>
#include <QStringList>

// Follows the build log the service sends whole with every status reply:
// hands out complete lines once each, and the unfinished last one when the
// build has ended. The service keeps only the newest part of a long log, so
// a log that no longer starts with what was shown is joined where the two
// overlap.
class LogFollower
{
public:
    QStringList feed(const QString& log);
    QStringList flush();

private:
    QString m_seen;
    QString m_pending;
};

// A compiler message line ("PATH:LINE[:COL]: ...") with the service's path
// of a file replaced by the project's own file of the same path below the
// project; the line unchanged when no such file exists.
QString mapToProjectFile(const QString& line, const QString& projectRoot);

#endif // ZELBUILD_BUILDLOG_H
