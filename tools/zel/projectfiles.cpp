/*
 * Walks a project folder recursively, sorts what it meets into packable files and several lists of
 * special cases, then mirrors the packable files below another folder. listProjectFiles() turns
 * the exclude texts into patterns, and walkFolder() fills one shared ProjectFiles through the
 * pointer in Walk while the patterns remember whether they matched. stageProject() runs on that
 * result afterwards and relies on its root to work out where a file goes.
 */
#include "projectfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The matched flag lasts for the whole walk, so that a pattern without a hit can be reported at
// the end in the user's own spelling.
struct Pattern
{
    QString given;
    QRegularExpression expression;
    bool foldersOnly = false;
    bool matched = false;
};

// Both canonical paths have their links resolved, because they are compared with
// canonicalFilePath() of the entries. canonicalBuilds is empty when the builds folder does not
// exist, and then equals no existing folder.
struct Walk
{
    QString canonicalRoot;
    QString canonicalBuilds;
    QList<Pattern> excludes;
    ProjectFiles* result;
};

// "./out/" gives an expression for "out" with foldersOnly set. The expression is anchored at both
// ends, so "out" does not match "layout".
Pattern patternOf(const QString& given)
{
    Pattern pattern;
    pattern.given = given;
    QString text = given;
    while (text.startsWith(QLatin1String("./")))
        text.remove(0, 2);
    pattern.foldersOnly = text.endsWith(QLatin1Char('/'));
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    pattern.expression = QRegularExpression(QRegularExpression::wildcardToRegularExpression(text));
    return pattern;
}

// The project's own CMakeLists.txt: without it the service cannot build anything.
bool isNeeded(const QString& relative)
{
    return relative == QLatin1String("CMakeLists.txt");
}

QString reasonOf(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// Opening is the only sure test: a root process may read what the
// permission bits deny, and one without the capability may not.
bool canOpenFolder(const QString& path, QString& reason)
{
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir) {
        reason = reasonOf(errno);
        return false;
    }
    ::closedir(dir);
    return true;
}

// The link as written, not resolved (QFileInfo makes it absolute).
QString linkText(const QString& path)
{
    char target[4096];
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return size > 0 ? QFile::decodeName(QByteArray(target, int(size))) : QString();
}

bool canOpenFile(const QString& path, QString& reason)
{
    // O_NONBLOCK keeps the open from waiting, as it would on a FIFO that has no writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        reason = reasonOf(errno);
        return false;
    }
    ::close(fd);
    return true;
}

bool isInside(const QString& canonicalPath, const QString& canonicalRoot)
{
    // The added slash makes the prefix end at a folder name: with the root /src/app,
    // /src/app/main.cpp is inside and /src/app2/main.cpp is not.
    return canonicalPath == canonicalRoot || canonicalPath.startsWith(canonicalRoot + QLatin1Char('/'));
}

bool excluded(Walk& walk, const QFileInfo& entry, const QString& relative)
{
    bool hit = false;
    // The loop goes on after a hit, so that further patterns matching the same entry are marked
    // too and do not end up in unmatched.
    for (Pattern& pattern : walk.excludes) {
        if (pattern.foldersOnly && !entry.isDir())
            continue;
        if (pattern.expression.match(entry.fileName()).hasMatch() || pattern.expression.match(relative).hasMatch()) {
            pattern.matched = true;
            hit = true;
        }
    }
    // The test is on the path below the root, so a pattern can still drop src/CMakeLists.txt,
    // while the one at the top stays and is reported.
    if (hit && isNeeded(relative)) {
        walk.result->keptByExclude << relative;
        return false;
    }
    return hit;
}

void walkFolder(Walk& walk, const QString& folder)
{
    const QDir dir(folder);
    // QDir::System is needed for links to nothing: without it Qt leaves them out and danglingLinks
    // would miss them.
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString relative = QDir(walk.result->root).relativeFilePath(entry.absoluteFilePath());
        if (excluded(walk, entry, relative))
            continue;
        QString reason;
        // Links come first because isDir() and isFile() follow them. A link to a parent folder
        // would otherwise be walked without end.
        if (entry.isSymLink()) {
            const QString target = entry.canonicalFilePath();
            if (target.isEmpty())
                walk.result->danglingLinks << QStringLiteral("%1 (to %2)").arg(relative, linkText(entry.absoluteFilePath()));
            else if (!isInside(target, walk.canonicalRoot))
                walk.result->linksOut << relative;
            else if (QFileInfo(target).isFile())
                walk.result->linkedFiles << entry.absoluteFilePath();
            else
                continue; // a folder inside: its files are packed where they are
            // The file is listed under the link's own path, but its size is the target's, since
            // the target's content is what gets packed.
            if (!target.isEmpty() && isInside(target, walk.canonicalRoot)) {
                walk.result->files << entry.absoluteFilePath();
                walk.result->bytes += QFileInfo(target).size();
            }
            continue;
        }
        if (entry.isDir()) {
            // These folders are skipped before the opening test, so they are not reported as
            // unreadable. The root does not pass through here: a project folder that holds
            // CMakeCache.txt itself is still walked.
            if (entry.fileName() == QLatin1String(".git") || entry.canonicalFilePath() == walk.canonicalBuilds
                || QFileInfo::exists(entry.absoluteFilePath() + QStringLiteral("/CMakeCache.txt")))
                continue;
            if (!canOpenFolder(entry.absoluteFilePath(), reason)) {
                walk.result->unreadable << QStringLiteral("%1/ (%2)").arg(relative, reason);
                continue;
            }
            walkFolder(walk, entry.absoluteFilePath());
        } else if (entry.isFile()) {
            if (!canOpenFile(entry.absoluteFilePath(), reason)) {
                walk.result->unreadable << QStringLiteral("%1 (%2)").arg(relative, reason);
                continue;
            }
            walk.result->files << entry.absoluteFilePath();
            walk.result->bytes += entry.size();
        }
    }
}

} // namespace

ProjectFiles listProjectFiles(const QString& root, const QStringList& excludes, const QString& buildsDir)
{
    ProjectFiles result;
    result.root = QDir(root).absolutePath();
    // The walk keeps a pointer to result, which therefore has to exist before it and outlast it.
    Walk walk { QFileInfo(result.root).canonicalFilePath(), QFileInfo(buildsDir).canonicalFilePath(), {}, &result };
    for (const QString& pattern : excludes)
        walk.excludes << patternOf(pattern);
    walkFolder(walk, result.root);
    for (const Pattern& pattern : walk.excludes) {
        if (!pattern.matched)
            result.unmatched << pattern.given;
    }
    result.files.sort();
    return result;
}

// Neither link() nor QFile::copy() overwrites, so stageRoot must not hold the same paths yet.
// After a failure, staged names the files placed so far. A hard-linked file shares its content
// with the project: writing to it in place would change the user's own file.
bool stageProject(const ProjectFiles& project, const QString& stageRoot, QStringList& staged, QString& error)
{
    const QDir root(project.root);
    for (const QString& file : project.files) {
        const QString copy = stageRoot + QLatin1Char('/') + root.relativeFilePath(file);
        // The resolved path matters for links: link() on the symbolic link itself could put
        // another symbolic link into the stage, not the file.
        const QString source = QFileInfo(file).canonicalFilePath();
        if (!QDir().mkpath(QFileInfo(copy).absolutePath())) {
            error = QStringLiteral("cannot make folders below %1").arg(stageRoot);
            return false;
        }
        // A hard link costs nothing; across file systems it takes a copy.
        if (::link(QFile::encodeName(source).constData(), QFile::encodeName(copy).constData()) != 0) {
            QFile in(source);
            if (!in.copy(copy)) {
                error = QStringLiteral("cannot copy %1 into the scratch folder: %2").arg(file, in.errorString());
                return false;
            }
        }
        staged << copy;
    }
    return true;
}
