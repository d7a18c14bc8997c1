#include "resultarchive.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Unix mode bits in an entry's external attributes.
enum : quint32
{
    kOwnerExecute = 0100,
    kTypeMask = 0170000,
    kSymbolicLink = 0120000
};
// More than a path may hold: no link target is this long.
const qint64 kMaxLinkTargetBytes = 4096;
// As the kernel's own limit of links followed for one path.
const int kMaxLinkHops = 40;

// Zip tools on Unix keep the file mode in the upper 16 bits of the external attributes. Where
// those bits are 0, the file counts as not executable.
quint32 unixMode(const QuaZipFileInfo64& info)
{
    return info.externalAttr >> 16;
}

bool isLink(const QuaZipFileInfo64& info)
{
    return (unixMode(info) & kTypeMask) == kSymbolicLink;
}

// A ".." part is refused wherever it stands, so a/../b is turned down although it would stay
// inside, while a..b passes.
bool isSafeEntryName(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return !parts.contains(QStringLiteral("..")) && !parts.isEmpty();
}

QFile::Permissions permissionsOf(quint32 mode)
{
    QFile::Permissions permissions
        = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
    if (mode & kOwnerExecute)
        permissions |= QFile::ExeOwner | QFile::ExeUser;
    return permissions;
}

QString withoutTrailingSlash(QString name)
{
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    return name;
}

// The links a path may pass through once the archive is unpacked: the
// archive's own, and those the folder holds already.
class LinkView
{
public:
    LinkView(const QString& folder, const QHash<QString, QString>& archiveLinks)
        : m_folder(folder)
        , m_archiveLinks(archiveLinks)
    {
    }

    // Follows `target` from the folder `from` (relative to the unpacked
    // folder) the way the kernel would; false once it leaves the folder.
    bool staysInside(const QString& from, const QString& target) const
    {
        if (target.startsWith(QLatin1Char('/')))
            return false;
        QStringList current = from.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QStringList pending = target.split(QLatin1Char('/'));
        int hops = 0;
        while (!pending.isEmpty()) {
            const QString component = pending.takeFirst();
            if (component.isEmpty() || component == QLatin1String("."))
                continue;
            if (component == QLatin1String("..")) {
                if (current.isEmpty())
                    return false;
                current.removeLast();
                continue;
            }
            const QString candidate = (current + QStringList(component)).join(QLatin1Char('/'));
            QString next;
            if (linkAt(candidate, &next)) {
                if (++hops > kMaxLinkHops || next.startsWith(QLatin1Char('/')))
                    return false;
                pending = next.split(QLatin1Char('/')) + pending;
                continue;
            }
            current.append(component);
        }
        return true;
    }

private:
    bool linkAt(const QString& path, QString* target) const
    {
        const auto found = m_archiveLinks.constFind(path);
        if (found != m_archiveLinks.constEnd()) {
            *target = found.value();
            return true;
        }
        const QFileInfo existing(QDir(m_folder).filePath(path));
        if (!existing.isSymLink())
            return false;
        const QByteArray local = QFile::encodeName(existing.filePath());
        QByteArray text(int(kMaxLinkTargetBytes), Qt::Uninitialized);
        const auto length = ::readlink(local.constData(), text.data(), size_t(text.size()));
        // An unreadable link counts as one that leads out.
        *target = length < 0 ? QStringLiteral("/") : QFile::decodeName(text.left(int(length)));
        return true;
    }

    QString m_folder;
    const QHash<QString, QString>& m_archiveLinks;
};

QString parentOf(const QString& name)
{
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : name.left(slash);
}

// The target text of every link entry, by the link's name.
bool readLinks(QuaZip& zip, const QList<QuaZipFileInfo64>& entries, QHash<QString, QString>* links,
    QString* error)
{
    for (const QuaZipFileInfo64& info : entries) {
        if (!isLink(info))
            continue;
        QuaZipFile entry(&zip);
        if (!zip.setCurrentFile(info.name) || !entry.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot unpack %1").arg(info.name);
            return false;
        }
        const QByteArray target = entry.read(kMaxLinkTargetBytes + 1);
        entry.close();
        if (target.isEmpty() || target.size() > kMaxLinkTargetBytes || target.contains('\0')
            || entry.getZipError() != UNZ_OK) {
            *error = QStringLiteral("cannot unpack the link %1").arg(info.name);
            return false;
        }
        links->insert(withoutTrailingSlash(info.name), QString::fromUtf8(target));
    }
    return true;
}

// Every entry lands inside the folder, links followed: a link whose target
// leaves it, and a file or folder reached through such a link, refuse the
// whole archive before anything is written.
QString refusalOf(const QString& archive, const QString& folder,
    const QList<QuaZipFileInfo64>& entries, const QHash<QString, QString>& links)
{
    const LinkView view(folder, links);
    for (const QuaZipFileInfo64& info : entries) {
        const QString name = withoutTrailingSlash(info.name);
        if (!isSafeEntryName(info.name) || !view.staysInside(QString(), parentOf(name)))
            return QStringLiteral("%1 holds an entry named '%2', which would leave %3")
                .arg(archive, info.name, folder);
        if (isLink(info) && !view.staysInside(parentOf(name), links.value(name)))
            return QStringLiteral("%1 holds a link '%2' to '%3', which leads out of %4")
                .arg(archive, info.name, links.value(name), folder);
    }
    return {};
}

QString makeLink(const QString& path, const QString& target)
{
    const QFileInfo existing(path);
    if (existing.isDir() && !existing.isSymLink())
        return QStringLiteral("cannot make the link %1: a folder of that name is in the way")
            .arg(path);
    if ((existing.exists() || existing.isSymLink()) && !QFile::remove(path))
        return QStringLiteral("cannot replace %1").arg(path);
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) != 0)
        return QStringLiteral("cannot make the link %1").arg(path);
    return {};
}

QString writeFile(
    QuaZip& zip, const QuaZipFileInfo64& info, const QString& path, const QString& folder)
{
    if (!zip.setCurrentFile(info.name))
        return QStringLiteral("cannot unpack %1").arg(info.name);
    QuaZipFile entry(&zip);
    QSaveFile out(path);
    if (!entry.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot unpack %1 into %2").arg(info.name, folder);
    while (!entry.atEnd()) {
        const QByteArray block = entry.read(64 * 1024);
        if (block.isEmpty() || out.write(block) != block.size())
            return QStringLiteral("cannot unpack %1: %2").arg(info.name, entry.errorString());
    }
    entry.close();
    if (entry.getZipError() != UNZ_OK || !out.setPermissions(permissionsOf(unixMode(info)))
        || !out.commit())
        return QStringLiteral("cannot unpack %1 (a damaged archive, or the disk is full)")
            .arg(info.name);
    return {};
}

} // namespace

QString programInArchive(const QString& archive)
{
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip))
        return {};
    for (const QuaZipFileInfo64& info : zip.getFileInfoList64()) {
        if (info.name.startsWith(QLatin1String("bin/")) && !info.name.endsWith(QLatin1Char('/'))
            && (unixMode(info) & kOwnerExecute) && !isLink(info) && isSafeEntryName(info.name))
            return info.name;
    }
    return {};
}

QString unpackArchive(const QString& archive, const QString& folder)
{
    QuaZip zip(archive);
    zip.setFileNameCodec("UTF-8");
    if (!zip.open(QuaZip::mdUnzip))
        return QStringLiteral("cannot read %1").arg(archive);
    const QList<QuaZipFileInfo64> entries = zip.getFileInfoList64();
    QHash<QString, QString> links;
    QString error;
    if (!readLinks(zip, entries, &links, &error))
        return error;
    const QString refusal = refusalOf(archive, folder, entries, links);
    if (!refusal.isEmpty())
        return refusal;
    const QDir target(folder);
    for (const QuaZipFileInfo64& info : entries) {
        const QString name = withoutTrailingSlash(info.name);
        const QString path = target.filePath(name);
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return QStringLiteral("cannot unpack %1").arg(info.name);
        if (isLink(info))
            error = makeLink(path, links.value(name));
        else if (info.name.endsWith(QLatin1Char('/')))
            error = QDir().mkpath(path) ? QString() : QStringLiteral("cannot make %1").arg(path);
        else
            error = writeFile(zip, info, path, folder);
        if (!error.isEmpty())
            return error;
    }
    return {};
}
