/*
 * Decides where a portal password may go, builds the sign-in address and the cookies sent back,
 * and compares origins.
 */
#include "portalsignin.h"

#include "serviceaddress.h"

#include <QStringList>
#include <QUrl>

bool carriesPasswordSafely(const QUrl& portal)
{
    return portal.scheme() == QLatin1String("https")
        || (portal.scheme() == QLatin1String("http") && isLoopbackHost(portal.host()));
}

QString portalAuthUrl(
    const QString& portalUrl, const QString& ticket, const QString& user, const QString& password)
{
    // Each value is percent-encoded, so a "&" or "=" in a password cannot start a new parameter.
    return portalUrl + QStringLiteral("/auth?lt=") + percentEncoded(ticket)
        + QStringLiteral("&username=") + percentEncoded(user) + QStringLiteral("&password=")
        + percentEncoded(password);
}

QString cookieHeaderFrom(const QString& setCookie)
{
    QStringList pairs;
    // Only the part before the first semicolon is kept: "a=1; Path=/" and "b=2" give "a=1; b=2".
    for (const QString& line : setCookie.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        pairs << line.section(QLatin1Char(';'), 0, 0).trimmed();
    return pairs.join(QLatin1String("; "));
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(-1) == b.port(-1);
}
