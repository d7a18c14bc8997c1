/*
 * Writes a proxy's CONNECT request as raw bytes and reads the status from its answer line.
 */
#include "proxytunnel.h"

#include <QList>
#include <QNetworkProxy>

QByteArray tunnelRequest(const QByteArray& hostAndPort, const QNetworkProxy& proxy)
{
    QByteArray request = "CONNECT " + hostAndPort + " HTTP/1.1\r\nHost: " + hostAndPort + "\r\n";
    if (!proxy.user().isEmpty())
        request += "Proxy-Authorization: Basic "
            + (proxy.user() + QLatin1Char(':') + proxy.password()).toUtf8().toBase64() + "\r\n";
    return request + "\r\n";
}

int tunnelStatusOf(const QByteArray& statusLine)
{
    // "HTTP/1.1 407 Denied" gives 407; a line without a second word gives 0.
    return statusLine.trimmed().split(' ').value(1).toInt();
}
