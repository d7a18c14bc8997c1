#include "projectfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <unistd.h>

namespace {

struct Walk
{
    QString canonicalRoot;
    QString canonicalBuilds;
    QList<QRegularExpression> excludes;
    ProjectFiles* result;
};

bool isInside(const QString& canonicalPath, const QString& canonicalRoot)
{
    return canonicalPath == canonicalRoot || canonicalPath.startsWith(canonicalRoot + QLatin1Char('/'));
}

bool excluded(const Walk& walk, const QString& name, const QString& relative)
{
    for (const QRegularExpression& pattern : walk.excludes) {
        if (pattern.match(name).hasMatch() || pattern.match(relative).hasMatch())
            return true;
    }
    return false;
}

void walkFolder(Walk& walk, const QString& folder)
{
    const QDir dir(folder);
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString relative = QDir(walk.result->root).relativeFilePath(entry.absoluteFilePath());
        if (excluded(walk, entry.fileName(), relative))
            continue;
        if (entry.isSymLink()) {
            const QString target = entry.canonicalFilePath();
            if (target.isEmpty() || !isInside(target, walk.canonicalRoot))
                walk.result->linksOut << relative;
            else if (QFileInfo(target).isFile())
                walk.result->linkedFiles << entry.absoluteFilePath();
            else
                continue; // a folder inside: its files are packed where they are
            if (!target.isEmpty() && isInside(target, walk.canonicalRoot)) {
                walk.result->files << entry.absoluteFilePath();
                walk.result->bytes += QFileInfo(target).size();
            }
            continue;
        }
        if (entry.isDir()) {
            if (entry.fileName() == QLatin1String(".git") || entry.canonicalFilePath() == walk.canonicalBuilds
                || QFileInfo::exists(entry.absoluteFilePath() + QStringLiteral("/CMakeCache.txt")))
                continue;
            walkFolder(walk, entry.absoluteFilePath());
        } else if (entry.isFile()) {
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
    Walk walk { QFileInfo(result.root).canonicalFilePath(), QFileInfo(buildsDir).canonicalFilePath(), {}, &result };
    for (const QString& pattern : excludes)
        walk.excludes << QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern));
    walkFolder(walk, result.root);
    result.files.sort();
    return result;
}

bool stageProject(const ProjectFiles& project, const QString& stageRoot, QStringList& staged, QString& error)
{
    const QDir root(project.root);
    for (const QString& file : project.files) {
        const QString copy = stageRoot + QLatin1Char('/') + root.relativeFilePath(file);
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
