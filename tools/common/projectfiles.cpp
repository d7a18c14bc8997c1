#include "projectfiles.h"

#include "workspacekey.h"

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

struct Pattern
{
    QString given;
    QRegularExpression expression;
    bool foldersOnly = false;
    bool anchored
        = false; // "./" in front: the path below the project only, never a name deeper down
    bool matched = false;
};

struct Walk
{
    QString canonicalRoot;
    QString canonicalBuilds;
    QList<Pattern> excludes;
    ProjectFiles* result;
};

Pattern patternOf(const QString& given)
{
    Pattern pattern;
    pattern.given = given;
    QString text = given;
    pattern.anchored = text.startsWith(QLatin1String("./"));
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
    return canonicalPath == canonicalRoot
        || canonicalPath.startsWith(canonicalRoot + QLatin1Char('/'));
}

bool excluded(Walk& walk, const QFileInfo& entry, const QString& relative)
{
    bool hit = false;
    for (Pattern& pattern : walk.excludes) {
        if (pattern.foldersOnly && !entry.isDir())
            continue;
        const bool byName
            = !pattern.anchored && pattern.expression.match(entry.fileName()).hasMatch();
        if (byName || pattern.expression.match(relative).hasMatch()) {
            pattern.matched = true;
            hit = true;
        }
    }
    if (hit && isNeeded(relative)) {
        walk.result->keptByExclude << relative;
        return false;
    }
    return hit;
}

// The service refuses an entry name with a backslash: refused here, before packing.
bool isRefusedName(const QString& relative)
{
    return relative.contains(QLatin1Char('\\'));
}

void walkFolder(Walk& walk, const QString& folder)
{
    const QDir dir(folder);
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString relative = QDir(walk.result->root).relativeFilePath(entry.absoluteFilePath());
        if (excluded(walk, entry, relative))
            continue;
        if (isRefusedName(relative)) {
            walk.result->refusedNames << relative;
            continue;
        }
        QString reason;
        if (entry.isSymLink()) {
            const QString target = entry.canonicalFilePath();
            if (target.isEmpty())
                walk.result->danglingLinks
                    << QStringLiteral("%1 (to %2)")
                           .arg(relative, linkText(entry.absoluteFilePath()));
            else if (!isInside(target, walk.canonicalRoot))
                walk.result->linksOut << relative;
            else if (QFileInfo(target).isFile())
                walk.result->linkedFiles << entry.absoluteFilePath();
            else
                walk.result->linkedFolders << relative; // its files are packed where they are
            if (!target.isEmpty() && isInside(target, walk.canonicalRoot)
                && QFileInfo(target).isFile()) {
                walk.result->files << entry.absoluteFilePath();
                walk.result->bytes += QFileInfo(target).size();
            }
            continue;
        }
        if (entry.isDir()) {
            if (entry.fileName() == QLatin1String(".git") || relative == QLatin1String(kWorkspaceStateFolder)
                || entry.canonicalFilePath() == walk.canonicalBuilds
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

ProjectFiles listProjectFiles(
    const QString& root, const QStringList& excludes, const QString& buildsDir)
{
    ProjectFiles result;
    result.root = QDir(root).absolutePath();
    Walk walk { QFileInfo(result.root).canonicalFilePath(),
        QFileInfo(buildsDir).canonicalFilePath(), {}, &result };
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

QStringList ProjectFiles::relativeFiles() const
{
    const QDir folder(root);
    QStringList relative;
    relative.reserve(files.size());
    for (const QString& file : files)
        relative << folder.relativeFilePath(file);
    return relative;
}

QString packingRefusal(const ProjectFiles& project, const QString& leaveOut)
{
    const QString separator = QStringLiteral(", ");
    if (!project.unreadable.isEmpty())
        return QStringLiteral("cannot read %1; make it readable or leave it out with %2")
            .arg(project.unreadable.join(separator), leaveOut);
    if (!project.refusedNames.isEmpty())
        return QStringLiteral(
            "the build service refuses names with a backslash: %1; rename them or leave them out "
            "with %2")
            .arg(project.refusedNames.join(separator), leaveOut);
    if (!project.danglingLinks.isEmpty())
        return QStringLiteral(
            "symbolic links point to nothing: %1; mend them or leave them out with %2")
            .arg(project.danglingLinks.join(separator), leaveOut);
    if (!project.linksOut.isEmpty())
        return QStringLiteral("symbolic links lead out of the project: %1; leave them out with %2")
            .arg(project.linksOut.join(separator), leaveOut);
    if (project.files.isEmpty())
        return QStringLiteral("%1 holds no files to pack").arg(project.root);
    return QString();
}

QStringList packingWarnings(const ProjectFiles& project, const QString& excludes)
{
    QStringList warnings;
    for (const QString& pattern : project.unmatched)
        warnings
            << QStringLiteral("%1 '%2' matches nothing in %3").arg(excludes, pattern, project.root);
    for (const QString& needed : project.keptByExclude)
        warnings << QStringLiteral(
            "%1 matches %2, which the build needs; it is packed all the same")
                        .arg(excludes, needed);
    for (const QString& link : project.linkedFolders)
        warnings << QStringLiteral(
            "%1 is a symbolic link to a folder of the project; it is not followed, the folder's "
            "files are packed where they are")
                        .arg(link);
    return warnings;
}

bool stageProject(const ProjectFiles& project, const QString& stageRoot, QStringList& staged,
    QString& error, const std::atomic<bool>* cancelled)
{
    const QDir root(project.root);
    for (const QString& file : project.files) {
        if (cancelled && cancelled->load()) {
            error = QStringLiteral("cancelled");
            return false;
        }
        const QString copy = stageRoot + QLatin1Char('/') + root.relativeFilePath(file);
        const QString source = QFileInfo(file).canonicalFilePath();
        if (!QDir().mkpath(QFileInfo(copy).absolutePath())) {
            error = QStringLiteral("cannot make folders below %1").arg(stageRoot);
            return false;
        }
        // A hard link costs nothing; across file systems it takes a copy.
        if (::link(QFile::encodeName(source).constData(), QFile::encodeName(copy).constData())
            != 0) {
            QFile in(source);
            if (!in.copy(copy)) {
                error = QStringLiteral("cannot copy %1 into the scratch folder: %2")
                            .arg(file, in.errorString());
                return false;
            }
        }
        staged << copy;
    }
    return true;
}
