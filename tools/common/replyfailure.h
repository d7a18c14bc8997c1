#ifndef ZEL_REPLYFAILURE_H
#define ZEL_REPLYFAILURE_H

#include <QNetworkReply>
#include <QString>

class QUrl;

// How a finished request failed on its way, before the service's own answer
// counts.

// No status line arrived, or the connection, TLS, a time-out or the proxy
// cut the reply short after it (Qt's codes below 200).
bool failedInTransport(int httpStatus, QNetworkReply::NetworkError error);

bool isProxyError(QNetworkReply::NetworkError error);

// Whether a host's requests to `url` go through a proxy, as Qt chooses for
// them: the application proxy the settings chose, but never for a loopback
// address or "localhost", which Qt always reaches directly.
bool sentThroughProxy(const QUrl& url);

// Qt's error texts can quote a URL, whose query may hold credentials.
QString withoutQueries(QString text);

#endif // ZEL_REPLYFAILURE_H
