/*
 * Sorts Qt's network errors into transport and proxy failures, and cuts URL queries from text.
 */
#include "replyfailure.h"

#include <QRegularExpression>

bool failedInTransport(int httpStatus, QNetworkReply::NetworkError error)
{
    return httpStatus == 0 || (error != QNetworkReply::NoError && error < 200);
}

bool isProxyError(QNetworkReply::NetworkError error)
{
    return error >= QNetworkReply::ProxyConnectionRefusedError
        && error <= QNetworkReply::UnknownProxyError;
}

QString withoutQueries(QString text)
{
    // Matches from each "?" to the next white space: "h/a?t=1 failed" becomes "h/a failed".
    static const QRegularExpression query(QStringLiteral("\\?\\S*"));
    return text.replace(query, QString());
}
