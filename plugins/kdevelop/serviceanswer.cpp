/*
 * Decodes a request's message on demand: text() tries the quoted literal first, then a JSON
 * "error" member, then the raw message, while json() gives the object or an empty one.
 */
#include "serviceanswer.h"

#include "servicetext.h"

#include <QJsonDocument>

namespace {

bool isQuotedLiteral(const QString& text)
{
    return text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"'));
}

// The library's double-quoted literal back to its text.
QString unquoted(const QString& literal)
{
    QString text;
    text.reserve(literal.size());
    for (int i = 1; i < literal.size() - 1; ++i) {
        QChar c = literal.at(i);
        // A backslash right before the closing quote has nothing to escape and is kept as it is.
        if (c != QLatin1Char('\\') || i + 1 >= literal.size() - 1) {
            text += c;
            continue;
        }
        c = literal.at(++i);
        switch (c.unicode()) {
        case 'n': text += QLatin1Char('\n'); break;
        case 'r': text += QLatin1Char('\r'); break;
        case 't': text += QLatin1Char('\t'); break;
        case 'b': text += QLatin1Char('\b'); break;
        case 'f': text += QLatin1Char('\f'); break;
        case 'u':
            text += QChar(literal.mid(i + 1, 4).toUShort(nullptr, 16));
            i += 4;
            break;
        default: text += c;
        }
    }
    return text;
}

} // namespace

QJsonObject ServiceAnswer::json() const
{
    if (isQuotedLiteral(message))
        return {};
    // One character stands for one byte, so toLatin1() restores the UTF-8 bytes the parser
    // expects.
    return QJsonDocument::fromJson(message.toLatin1()).object();
}

QString ServiceAnswer::text() const
{
    if (isQuotedLiteral(message))
        return utf8FromByteText(unquoted(message));
    const QJsonObject object = json();
    if (object.contains(QStringLiteral("error")))
        return object.value(QStringLiteral("error")).toString();
    return utf8FromByteText(message);
}
