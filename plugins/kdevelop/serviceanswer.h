#ifndef ZELBUILD_SERVICEANSWER_H
#define ZELBUILD_SERVICEANSWER_H

#include "requestoutcome.h"

#include <QJsonObject>
#include <QString>

// What one finished request left, copied inside its finished() handler
// while the library's response still lives.
struct ServiceAnswer : ReplyOutcome
{
    // The message as a JSON object (empty when it is none).
    QJsonObject json() const;
    // The message as text: a quoted literal unquoted, JSON's "error" member,
    // or the JSON text itself; read as UTF-8.
    QString text() const;
};

#endif // ZELBUILD_SERVICEANSWER_H
