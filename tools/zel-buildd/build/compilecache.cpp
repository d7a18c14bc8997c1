#include "build/compilecache.h"

#include "build/buildqueue.h"
#include "build/sandbox.h"

#include <QDir>

namespace zelbuildd {

namespace {

constexpr qint64 mebibyte = 1024 * 1024;

} // namespace

CompileCache::CompileCache(const Setup& setup)
    : setup_(setup)
{
}

QString CompileCache::folderFor(const QString& owner, const Sandbox& sandbox) const
{
    if (!setup_.enabled)
        return {};
    // User names may hold any character but ':' and blanks; hex keeps each one a single,
    // harmless folder name.
    const auto folder = setup_.folder + '/' + QString::fromLatin1(owner.toUtf8().toHex());
    if (QDir(folder).exists())
        return folder;
    if (!QDir().mkpath(folder) || !sandbox.handOver({ folder })) {
        QDir(folder).removeRecursively();
        return {};
    }
    return folder;
}

QStringList CompileCache::environment(const QString& folder, const QString& projectFolder) const
{
    // ccache keeps below max_size by cleaning as it goes; a tenth is left for the files
    // it counts differently from the disk.
    const auto maxSizeMiB = std::max<qint64>(1, setup_.sizeBytes * 9 / 10 / mebibyte);
    return { "CCACHE_DIR=" + folder, QString("CCACHE_MAXSIZE=%1Mi").arg(maxSizeMiB),
        "CCACHE_BASEDIR=" + projectFolder, "CCACHE_NOHASHDIR=1",
        "CMAKE_C_COMPILER_LAUNCHER=ccache", "CMAKE_CXX_COMPILER_LAUNCHER=ccache" };
}

bool CompileCache::trim(const QString& folder) const
{
    if (diskUsage({ folder }) <= setup_.sizeBytes)
        return false;
    // Emptied, not removed: the folder keeps the owner the sandbox's user needs.
    QDir cache(folder);
    for (const auto& entry :
        cache.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            cache.remove(entry.fileName());
    }
    return true;
}

} // namespace zelbuildd
