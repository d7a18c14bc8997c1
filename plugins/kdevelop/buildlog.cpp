#include "buildlog.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

const int kOverlapProbe = 4096;

QString unseenPart(const QString& seen, const QString& log)
{
    if (log.startsWith(seen))
        return log.mid(seen.size());
    // For a log cut at the front: 10000 characters seen, the first 3000 dropped and 500 added give
    // a log of 7500. The 4096-character tail is found at 2904, so the text from 7000 on is new.
    // Without a match the whole log counts as new.
    const QString tail = seen.right(kOverlapProbe);
    const int at = log.lastIndexOf(tail);
    return at < 0 ? log : log.mid(at + tail.size());
}

} // namespace

QStringList LogFollower::feed(const QString& log)
{
    m_pending += unseenPart(m_seen, log);
    m_seen = log;
    const int lastBreak = m_pending.lastIndexOf(QLatin1Char('\n'));
    if (lastBreak < 0)
        return {};
    const QStringList lines = m_pending.left(lastBreak).split(QLatin1Char('\n'));
    // The unfinished line waits here: "a\nb" hands out "a" and keeps "b".
    m_pending = m_pending.mid(lastBreak + 1);
    return lines;
}

QStringList LogFollower::flush()
{
    if (m_pending.isEmpty())
        return {};
    const QStringList rest { m_pending };
    m_pending.clear();
    return rest;
}

QString mapToProjectFile(const QString& line, const QString& projectRoot)
{
    static const QRegularExpression location(QStringLiteral("^(\\s*(?:In file included from )?)([^:\\s]+)(:\\d+)"));
    const QRegularExpressionMatch match = location.match(line);
    if (!match.hasMatch())
        return line;
    const QStringList parts = match.captured(2).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QDir root(projectRoot);
    // The longest tail of the service's path (absolute, or relative to its
    // build folder) that names a file of the project.
    for (int first = parts.lastIndexOf(QStringLiteral("..")) + 1; first < parts.size(); ++first) {
        // Starts after the last "..": "../src/main.cpp" tries src/main.cpp, then main.cpp.
        const QString candidate = root.filePath(parts.mid(first).join(QLatin1Char('/')));
        if (QFileInfo(candidate).isFile())
            return match.captured(1) + QDir::cleanPath(candidate) + line.mid(match.capturedEnd(2));
    }
    return line;
}
