#ifndef ZEL_SERVICEADDRESS_H
#define ZEL_SERVICEADDRESS_H

#include <QString>
#include <QStringList>

class QUrl;

// "localhost" or a loopback address: traffic that never leaves the machine.
bool isLoopbackHost(const QString& host);

// A value fit for a URL's query.
QString percentEncoded(const QString& value);

// What an upload's query adds for a CMake build type (none when empty) and
// NAME=VALUE cache options: "&buildType=...&define=...".
QString configureQuery(const QString& buildType, const QStringList& cmakeOptions);

// The URL's port, or its scheme's (80 for http, 443 otherwise) when it
// names none.
quint16 portOf(const QUrl& url);
// "host:port", with the scheme's port when the URL names none.
QString hostAndPortOf(const QUrl& url);

#endif // ZEL_SERVICEADDRESS_H
