#include "zelresponse.h"

#include "zelhttp_p.h"
#include "zellogging_p.h"
#include "zeltext_p.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace ZelNameSpace {
namespace Internal {

namespace {

// The escape sequence that stands for a character inside a double-quoted
// script string literal, or 0 when the character goes through unchanged.
char escapeLetter(QChar c)
{
    switch (c.unicode()) {
    case '\\':
        return '\\';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '"':
        return '"';
    case '\'':
        return '\'';
    case '&':
        return '&';
    case '\t':
        return 't';
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    default:
        return 0;
    }
}

// The script engine ends a line at the line and paragraph separators as at
// a line feed, and drops the byte order mark from its source text, so none
// of the three can stand in a literal as it is; they go in as escapes of
// their code.
bool needsCodeEscape(QChar c)
{
    return c.unicode() == 0x2028 || c.unicode() == 0x2029 || c.unicode() == 0xfeff;
}

QString codeEscape(QChar c)
{
    return QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
}

QString quotedLiteral(const QString& text)
{
    QString literal;
    literal.reserve(text.size() + text.size() / 8 + 2);
    literal += QLatin1Char('"');
    for (const QChar c : text) {
        if (const char letter = escapeLetter(c)) {
            literal += QLatin1Char('\\');
            literal += QLatin1Char(letter);
        } else if (needsCodeEscape(c)) {
            literal += codeEscape(c);
        } else {
            literal += c;
        }
    }
    literal += QLatin1Char('"');
    return literal;
}

bool isJsonContentType(const QNetworkReply* reply)
{
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    return contentType.compare(QLatin1String("application/json"), Qt::CaseInsensitive) == 0;
}

} // namespace

ZelResponse::ZelResponse(QObject* parent)
    : QObject(parent)
    , m_requestId(0)
    , m_errorCode(Error::No)
    , m_code(0)
    , m_message(QLatin1String(""))
{
}

ZelResponse::ZelResponse(QObject* parent, int id, QString msg, Error::Code error)
    : QObject(parent)
    , m_requestId(id)
    , m_errorCode(error)
    , m_code(0)
{
    setMessage(msg);
}

void ZelResponse::setMessage(const QString& message)
{
    m_message = quotedLiteral(message);
    qCDebug(lcZelApi).nospace().noquote() << "\n\n** setMessage: ";
}

void ZelResponse::setMessage(QNetworkReply* reply)
{
    const bool json = isJsonContentType(reply);
    const QString body = textFromBytes(unreadBody(reply));
    if (json)
        m_message = body;
    else
        setMessage(body);
    qCDebug(lcZelApi).nospace().noquote() << "ZelResponse: " << m_message;
}

QString ZelResponse::message() const
{
    return m_message;
}

} // namespace Internal
} // namespace ZelNameSpace
