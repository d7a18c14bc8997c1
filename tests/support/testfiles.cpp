#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

bool writeFile(const QString& path, const QByteArray& bytes, const QDateTime& modified)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
        return false;
    // An invalid time counts as success. The flush comes first, so that no buffered write moves
    // the time after it was set.
    return !modified.isValid() || file.setFileTime(modified, QFileDevice::FileModificationTime);
}

QList<QPair<QString, QByteArray>> fuzzReproducers(const QString& dataDir, const QString& target)
{
    QList<QPair<QString, QByteArray>> inputs;
    const QFileInfoList files
        = QDir(dataDir).entryInfoList({ target + QStringLiteral("-*") }, QDir::Files, QDir::Name);
    for (const QFileInfo& info : files) {
        QFile file(info.filePath());
        if (file.open(QIODevice::ReadOnly))
            inputs.append({ info.fileName(), file.readAll() });
    }
    return inputs;
}

bool isOpenInThisProcess(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    const QStringList fds
        = descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& fd : fds) {
        if (QFileInfo(descriptors.filePath(fd)).symLinkTarget() == canonical)
            return true;
    }
    // A mapping holds the file as a descriptor does; its line ends with the path.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    const QByteArray suffix = ' ' + QFile::encodeName(canonical) + '\n';
    return maps.readAll().contains(suffix);
}

SmallFileSystem::SmallFileSystem(const QString& folder, const QString& size)
    : folder(folder)
{
    mounted = QDir().mkpath(folder)
        && QProcess::execute("mount", { "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder })
            == 0;
}

SmallFileSystem::~SmallFileSystem()
{
    if (mounted)
        QProcess::execute("umount", { "-l", folder });
}
