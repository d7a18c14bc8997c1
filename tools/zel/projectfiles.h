#ifndef ZEL_PROJECTFILES_H
#define ZEL_PROJECTFILES_H

#include <QString>
#include <QStringList>

// What of a project folder goes into the archive: every file, hidden ones
// too, but not .git, not build folders (a folder holding CMakeCache.txt) and
// nothing matching an --exclude pattern (against the name or the path
// below the project), nor the builds folder when it lies inside. A symbolic link to a file inside the project is packed
// as that file; one leading out of the project is listed by name.
struct ProjectFiles
{
    QString root;               // absolute, as given
    QStringList files;          // absolute paths below root, sorted
    QStringList linkedFiles;    // the files among them that are symbolic links
    QStringList linksOut;       // paths below root of links leading out
    QStringList danglingLinks;  // paths below root of links to nothing
    QStringList unreadable;     // paths below root, with the reason, of what cannot be read
    QStringList unmatched;      // --exclude patterns that matched nothing
    QStringList keptByExclude;  // files an --exclude matched but that the build needs
    qint64 bytes = 0;
};

// Patterns are matched against an entry's name and its path below the
// project, "*" and "?" not crossing "/"; "./" in front is the project
// itself, and a trailing "/" matches folders only.
ProjectFiles listProjectFiles(const QString& root, const QStringList& excludes, const QString& buildsDir);

// Copies the project (links as the files they point to) below stageRoot,
// keeping the paths below the project; false with the reason in error.
bool stageProject(const ProjectFiles& project, const QString& stageRoot, QStringList& staged, QString& error);

#endif // ZEL_PROJECTFILES_H
