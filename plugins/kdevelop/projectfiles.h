#ifndef ZELBUILD_PROJECTFILES_H
#define ZELBUILD_PROJECTFILES_H

#include <QString>
#include <QStringList>

// The files of a project that go to the build service, by the rules zel
// build follows: every file, hidden ones too, but no .git folder, no build
// folder (one holding CMakeCache.txt), nothing an exclude pattern matches
// (against the name or the path below the project) and not the builds
// folder. A link to a file inside the project counts as that file; a link
// leading out of it is listed apart, so the build can be refused before
// anything is sent.
struct ProjectFileList
{
    QString root;
    QStringList files;       // absolute, sorted
    QStringList links;       // the files among them that are links
    QStringList linksOut;    // paths below the root
    qint64 bytes = 0;
};

ProjectFileList collectProjectFiles(const QString& root, const QStringList& excludes, const QString& buildsFolder);

// Copies the listed files below `stage`, links as the files they point to,
// each at its path below the project; the copies' paths, or the reason in
// `error` and an empty list.
QStringList stageProjectFiles(const ProjectFileList& list, const QString& stage, QString& error);

#endif // ZELBUILD_PROJECTFILES_H
