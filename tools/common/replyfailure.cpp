#include "replyfailure.h"

#include <QNetworkProxy>
#include <QRegularExpression>
#include <QUrl>

bool failedInTransport(int httpStatus, QNetworkReply::NetworkError error)
{
    return httpStatus == 0 || (error != QNetworkReply::NoError && error < 200);
}

bool isProxyError(QNetworkReply::NetworkError error)
{
    return error >= QNetworkReply::ProxyConnectionRefusedError
        && error <= QNetworkReply::UnknownProxyError;
}

bool sentThroughProxy(const QUrl& url)
{
    const QList<QNetworkProxy> proxies
        = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    return !proxies.isEmpty() && proxies.first().type() != QNetworkProxy::NoProxy
        && proxies.first().type() != QNetworkProxy::DefaultProxy;
}

QString withoutQueries(QString text)
{
    // Matches from each "?" to the next white space: "h/a?t=1 failed" becomes "h/a failed".
    static const QRegularExpression query(QStringLiteral("\\?\\S*"));
    return text.replace(query, QString());
}
