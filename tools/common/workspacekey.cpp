#include "workspacekey.h"

#include "serviceaddress.h"

#include <QRandomGenerator>

namespace {

// zel-buildd reads request heads of up to 32 KiB.
const int kLongestDeltaQuery = 16 * 1024;

} // namespace

const char kWorkspaceStateFolder[] = ".zel";

QString newWorkspaceKey(const QString& projectName)
{
    QString name = projectName.left(64);
    for (QChar& c : name) {
        if (c.unicode() < 0x21 || c.unicode() > 0x7e)
            c = QLatin1Char('_');
    }
    return QStringLiteral("%1-%2").arg(name).arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
}

QString deltaQuery(const QString& base, const QStringList& gone)
{
    QString query = QStringLiteral("&base=") + percentEncoded(base);
    for (const QString& path : gone) {
        query += QStringLiteral("&gone=") + percentEncoded(path);
        if (query.size() > kLongestDeltaQuery)
            return QString();
    }
    return query;
}
