#ifndef ZELBUILD_SERVICEANSWER_H
#define ZELBUILD_SERVICEANSWER_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QSslError>
#include <QString>

// What one finished request left, copied inside its finished() handler
// while the library's response still lives.
struct ServiceAnswer
{
    int errorCode = 0;
    int httpStatus = 0;
    QNetworkReply::NetworkError transportError = QNetworkReply::NoError;
    QString transportText;
    QString message;          // as the library gave it: one character per byte
    QByteArray page;          // the portal's page, seen before the library read it
    QString url;              // where the request went, without its query
    QList<QSslError> sslErrors; // what the TLS handshake found wrong

    // The message as a JSON object (empty when it is none).
    QJsonObject json() const;
    // The message as text: a quoted literal unquoted, JSON's "error" member,
    // or the JSON text itself; read as UTF-8.
    QString text() const;
};

#endif // ZELBUILD_SERVICEANSWER_H
