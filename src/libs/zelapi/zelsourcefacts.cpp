#include "zelsourcefacts_p.h"

#include "zelfilename_p.h"

#include <QDateTime>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace ZelNameSpace {
namespace Internal {

// Nanoseconds since the epoch on Unix; what the file system keeps elsewhere.
// Of a path that is no link, lstat tells all that stat would: one look
// instead of two.
ZelSourceFacts statSource(const QString& path, bool* isLink)
{
    ZelSourceFacts facts;
#ifdef Q_OS_UNIX
    const QByteArray name = localFileName(path);
    struct stat status;
    if (isLink) {
        const bool found = ::lstat(name.constData(), &status) == 0;
        *isLink = found && S_ISLNK(status.st_mode);
        if (!found)
            return facts;
    }
    if ((!isLink || *isLink) && ::stat(name.constData(), &status) != 0)
        return facts;
    if (S_ISREG(status.st_mode))
        facts.kind = ZelSourceFacts::Regular;
    else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        facts.kind = ZelSourceFacts::Device;
    facts.size = facts.regular() ? qint64(status.st_size) : 0;
    facts.modified = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
#else
    const QFileInfo info(path);
    if (isLink)
        *isLink = info.isSymLink();
    facts.kind = info.isFile() ? ZelSourceFacts::Regular : ZelSourceFacts::Other;
    facts.size = info.size();
    facts.modified = info.lastModified().toMSecsSinceEpoch();
#endif
    return facts;
}

bool changedSince(const QString& path, const ZelSourceFacts& before)
{
    const ZelSourceFacts now = statSource(path);
    return now.kind != before.kind || now.size != before.size || now.modified != before.modified;
}

} // namespace Internal
} // namespace ZelNameSpace
