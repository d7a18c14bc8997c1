#ifndef ZEL_PORTALSIGNIN_H
#define ZEL_PORTALSIGNIN_H

#include <QString>

class QUrl;

// What the portal's single-sign-on steps decide alike in every host.

// A password may go to the portal over https, or over plain http to a
// loopback address only.
bool carriesPasswordSafely(const QUrl& portal);

// The portal's authentication address for a login ticket, user and password.
QString portalAuthUrl(
    const QString& portalUrl, const QString& ticket, const QString& user, const QString& password);

// A Set-Cookie value (several lines joined by line feeds) turned into the
// text of a Cookie header: each cookie's name=value, attributes dropped.
QString cookieHeaderFrom(const QString& setCookie);

// The same scheme, host (in any case) and port.
bool sameOrigin(const QUrl& a, const QUrl& b);

#endif // ZEL_PORTALSIGNIN_H
