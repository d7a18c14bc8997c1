#ifndef ZEL_PROJECTFILES_H
#define ZEL_PROJECTFILES_H

#include <QString>
#include <QStringList>

#include <atomic>

// What of a project folder goes into the archive, by the one set of rules
// both hosts follow: every file, hidden ones too, but not .git, not build
// folders (a folder holding CMakeCache.txt) and nothing an exclude pattern
// matches (against the name or the path below the project), nor the builds
// folder when it lies inside. A symbolic link to a file inside the project
// is packed as that file; one leading out of the project, or to nothing,
// is listed by name so that the build stops before anything is sent.
struct ProjectFiles
{
    QString root; // absolute, as given
    QStringList files; // absolute paths below root, sorted
    QStringList linkedFiles; // the files among them that are symbolic links
    QStringList linkedFolders; // paths below root of links to folders inside, not followed
    QStringList linksOut; // paths below root of links leading out
    QStringList danglingLinks; // paths below root of links to nothing, with their target
    QStringList unreadable; // paths below root, with the reason, of what cannot be read
    QStringList refusedNames; // paths below root the service would refuse as entry names
    QStringList unmatched; // exclude patterns that matched nothing
    QStringList keptByExclude; // files an exclude matched but that the build needs
    qint64 bytes = 0;

    // The paths of files below root, in order.
    QStringList relativeFiles() const;
};

// Patterns are matched against an entry's name and its path below the
// project, "*" and "?" not crossing "/"; "./" in front is the project
// itself, and a trailing "/" matches folders only.
ProjectFiles listProjectFiles(
    const QString& root, const QStringList& excludes, const QString& buildsDir);

// Why the project cannot be packed (empty when it can); `leaveOut` says
// how the host's user leaves a file out ("--exclude PATTERN").
QString packingRefusal(const ProjectFiles& project, const QString& leaveOut);

// What the user should know before packing: patterns that match nothing,
// files kept although matched, links to folders that are not followed.
// `excludes` names where the patterns come from ("--exclude").
QStringList packingWarnings(const ProjectFiles& project, const QString& excludes);

// Puts the project below stageRoot (links as the files they point to),
// keeping the paths below the project: hard links where the file system
// allows, copies elsewhere. Runs on any thread; stops when `cancelled`
// turns true. False with the reason in error.
bool stageProject(const ProjectFiles& project, const QString& stageRoot, QStringList& staged,
    QString& error, const std::atomic<bool>* cancelled = nullptr);

#endif // ZEL_PROJECTFILES_H
