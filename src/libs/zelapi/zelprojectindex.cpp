#include "zelprojectindex.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace ZelNameSpace {
namespace Internal {

namespace {

// Bumped whenever the cache's layout changes: an older cache is then read as empty.
const quint32 kCacheMagic = 0x7a656c31;
const char kRootList[] = "CMakeLists.txt";

QByteArray sha256Of(QFile& file, QString* error)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file) || file.error() != QFile::NoError) {
        *error = file.errorString();
        return QByteArray();
    }
    return hash.result().toHex();
}

} // namespace

ZelProjectIndex::ZelProjectIndex(const QString& root, const QString& cacheFile)
    : m_root(QDir::cleanPath(root))
    , m_cacheFile(cacheFile)
{
}

QMap<QString, ZelProjectIndex::Cached> ZelProjectIndex::loadCache() const
{
    QMap<QString, Cached> cache;
    QFile file(m_cacheFile);
    if (!file.open(QIODevice::ReadOnly))
        return cache;
    QDataStream in(&file);
    quint32 magic = 0;
    in >> magic;
    if (magic != kCacheMagic)
        return cache;
    qint32 count = 0;
    in >> count;
    for (qint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString path;
        Cached entry;
        in >> path >> entry.size >> entry.modified >> entry.sha256;
        cache.insert(path, entry);
    }
    if (in.status() != QDataStream::Ok)
        cache.clear();
    return cache;
}

void ZelProjectIndex::saveCache(const QMap<QString, Cached>& cache) const
{
    QSaveFile file(m_cacheFile);
    if (!file.open(QIODevice::WriteOnly))
        return;
    QDataStream out(&file);
    out << kCacheMagic << qint32(cache.size());
    for (auto entry = cache.cbegin(); entry != cache.cend(); ++entry)
        out << entry.key() << entry->size << entry->modified << entry->sha256;
    file.commit();
}

bool ZelProjectIndex::refresh(const QStringList& files, QString* error)
{
    const QMap<QString, Cached> cached = loadCache();
    QMap<QString, Cached> cache;
    QMap<QString, File> described;
    const QDir root(m_root);
    for (const QString& path : files) {
        const QString relative = root.relativeFilePath(path);
        QFile file(path);
        const QFileInfo info(path);
        // Milliseconds, so a file rewritten within the same second is not taken for unchanged.
        const qint64 modified = info.lastModified().toMSecsSinceEpoch();
        Cached entry = cached.value(relative);
        if (entry.sha256.isEmpty() || entry.size != info.size() || entry.modified != modified) {
            QString reason;
            if (!file.open(QIODevice::ReadOnly)) {
                reason = file.errorString();
            } else {
                entry.sha256 = sha256Of(file, &reason);
                entry.size = info.size();
                entry.modified = modified;
            }
            if (!reason.isEmpty()) {
                if (error)
                    *error = QStringLiteral("cannot read %1: %2").arg(path, reason);
                return false;
            }
        }
        cache.insert(relative, entry);
        described.insert(relative, { entry.size, entry.sha256 });
    }
    m_files = described;
    saveCache(cache);
    return true;
}

QMap<QString, ZelProjectIndex::File> ZelProjectIndex::files() const
{
    return m_files;
}

bool ZelProjectIndex::delta(const QByteArray& workspaceReply, Delta* delta) const
{
    const QJsonObject reply = QJsonDocument::fromJson(workspaceReply).object();
    const QString base = reply.value(QStringLiteral("revision")).toString();
    if (base.isEmpty() || !reply.value(QStringLiteral("files")).isArray())
        return false;
    QMap<QString, File> remote;
    for (const QJsonValue& value : reply.value(QStringLiteral("files")).toArray()) {
        const QJsonObject file = value.toObject();
        remote.insert(file.value(QStringLiteral("path")).toString(),
                      { qint64(file.value(QStringLiteral("size")).toDouble()),
                        file.value(QStringLiteral("sha256")).toString().toLatin1() });
    }
    Delta result;
    result.base = base;
    for (auto file = m_files.cbegin(); file != m_files.cend(); ++file) {
        const auto there = remote.constFind(file.key());
        const bool same = there != remote.cend() && there->size == file->size && there->sha256 == file->sha256;
        if (!same || file.key() == QLatin1String(kRootList)) {
            result.files << m_root + QLatin1Char('/') + file.key();
            result.bytes += file->size;
            result.changed += same ? 0 : 1;
        }
    }
    for (auto file = remote.cbegin(); file != remote.cend(); ++file) {
        if (!m_files.contains(file.key()))
            result.gone << file.key();
    }
    *delta = result;
    return true;
}

} // namespace Internal
} // namespace ZelNameSpace
