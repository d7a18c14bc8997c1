#include "resultarchive.h"

#include <KLocalizedString>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

const quint32 kOwnerExecute = 0100;

quint32 unixMode(const QuaZipFileInfo64& info)
{
    return info.externalAttr >> 16;
}

bool isSafeEntryName(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return !parts.contains(QStringLiteral("..")) && !parts.isEmpty();
}

QFile::Permissions permissionsOf(quint32 mode)
{
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
    if (mode & kOwnerExecute)
        permissions |= QFile::ExeOwner | QFile::ExeUser;
    return permissions;
}

} // namespace

QString programInArchive(const QString& archive)
{
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip))
        return {};
    for (const QuaZipFileInfo64& info : zip.getFileInfoList64()) {
        if (info.name.startsWith(QLatin1String("bin/")) && !info.name.endsWith(QLatin1Char('/'))
            && (unixMode(info) & kOwnerExecute) && isSafeEntryName(info.name))
            return info.name;
    }
    return {};
}

QString unpackArchive(const QString& archive, const QString& folder)
{
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip))
        return i18n("cannot read %1", archive);
    const QList<QuaZipFileInfo64> entries = zip.getFileInfoList64();
    for (const QuaZipFileInfo64& info : entries) {
        if (!isSafeEntryName(info.name))
            return i18n(
                "%1 holds an entry named '%2', which would leave %3", archive, info.name, folder);
    }
    const QDir target(folder);
    for (const QuaZipFileInfo64& info : entries) {
        const QString path = target.filePath(info.name);
        if (info.name.endsWith(QLatin1Char('/'))) {
            if (!QDir().mkpath(path))
                return i18n("cannot make %1", path);
            continue;
        }
        if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !zip.setCurrentFile(info.name))
            return i18n("cannot unpack %1", info.name);
        QuaZipFile entry(&zip);
        QSaveFile out(path);
        if (!entry.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
            return i18n("cannot unpack %1 into %2", info.name, folder);
        while (!entry.atEnd()) {
            const QByteArray block = entry.read(64 * 1024);
            if (block.isEmpty() || out.write(block) != block.size())
                return i18n("cannot unpack %1: %2", info.name, entry.errorString());
        }
        entry.close();
        if (entry.getZipError() != UNZ_OK || !out.setPermissions(permissionsOf(unixMode(info)))
            || !out.commit())
            return i18n("cannot unpack %1 (a damaged archive, or the disk is full)", info.name);
    }
    return {};
}
