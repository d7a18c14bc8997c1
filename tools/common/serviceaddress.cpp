#include "serviceaddress.h"

#include <QHostAddress>
#include <QUrl>

bool isLoopbackHost(const QString& host)
{
    // QHostAddress only parses: a name that is no address gives a null one, which is not loopback,
    // and nothing is looked up.
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || QHostAddress(host).isLoopback();
}

QString percentEncoded(const QString& value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QString configureQuery(const QString& buildType, const QStringList& cmakeOptions)
{
    QString query;
    if (!buildType.isEmpty())
        query += QStringLiteral("&buildType=") + percentEncoded(buildType);
    for (const QString& option : cmakeOptions)
        query += QStringLiteral("&define=") + percentEncoded(option);
    return query;
}

quint16 portOf(const QUrl& url)
{
    return quint16(url.port(url.scheme() == QLatin1String("http") ? 80 : 443));
}

QString hostAndPortOf(const QUrl& url)
{
    return QStringLiteral("%1:%2").arg(url.host()).arg(portOf(url));
}
