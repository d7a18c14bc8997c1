/*
 * Picks a free file name in a folder by probing the disk, and renames a file within one file
 * system, handing the system's error text back.
 */
#include "downloadedfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

QString freePath(const QDir& dir, const QString& name, NumberBefore numberBefore)
{
    const int dot = numberBefore == NumberBefore::LastDot ? name.lastIndexOf(QLatin1Char('.'))
                                                          : name.indexOf(QLatin1Char('.'));
    // With dot > 0, ".bashrc" has no extension and becomes ".bashrc (2)"; "app.tar.gz" splits into
    // "app" and ".tar.gz" under FirstDot.
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    QString path = dir.filePath(name);
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = dir.filePath(QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(extension));
    return path;
}

bool moveIntoPlace(const QString& from, const QString& to, QString& reason)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    reason = QString::fromLocal8Bit(strerror(errno));
    return false;
}
