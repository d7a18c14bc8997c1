#ifndef ZEL_PROXYTUNNEL_H
#define ZEL_PROXYTUNNEL_H

#include <QByteArray>

class QNetworkProxy;

// Asking a proxy itself for a tunnel tells whether it listens and takes the
// credentials, which Qt's own proxy errors leave out.

// The CONNECT request for a tunnel to `hostAndPort`, with the proxy's
// credentials when it has a user.
QByteArray tunnelRequest(const QByteArray& hostAndPort, const QNetworkProxy& proxy);

// The HTTP status of the proxy's answer line; 0 when it names none.
int tunnelStatusOf(const QByteArray& statusLine);

#endif // ZEL_PROXYTUNNEL_H
