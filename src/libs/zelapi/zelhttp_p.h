#ifndef ZELHTTP_P_H
#define ZELHTTP_P_H

#include "zeltext_p.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <algorithm>

namespace ZelNameSpace {
namespace Internal {

// An aborted reply is closed and has no body left to read.
inline QByteArray unreadBody(QNetworkReply* reply)
{
    return reply->isReadable() ? reply->readAll() : QByteArray();
}

// The service's and the portal's URLs arrive percent-encoded already;
// parsing them as text would encode their escapes a second time ("%20"
// would go out as "%2520").
inline QUrl alreadyEncodedUrl(const QString& url)
{
    return QUrl::fromEncoded(bytesFromText(url));
}

inline bool isSuccessStatus(int status)
{
    return status >= 200 && status <= 299;
}

// An interim reply ("100 Continue", "102 Processing", "103 Early Hints")
// announces the final one; Qt 5 and Qt 6 alike deliver it as the answer.
inline bool isInterimStatus(int status)
{
    return status >= 100 && status <= 199;
}

inline bool isLineBreak(char c)
{
    return c == '\r' || c == '\n';
}

// The lines of a text, without their line breaks and without empty lines.
inline QList<QByteArray> linesOf(const QByteArray& text)
{
    QList<QByteArray> lines;
    int start = 0;
    for (int i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isLineBreak(text.at(i)))
            continue;
        if (i > start)
            lines.append(text.mid(start, i - start));
        start = i + 1;
    }
    return lines;
}

// A value of the host's making for any header but "Cookie": a line break
// inside it would end the header on the wire and let the rest of the text
// pose as headers of its own, so each one (CR, LF or CR LF) becomes a space.
inline QByteArray headerValue(const QByteArray& text)
{
    QByteArray value;
    value.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) == '\r' && i + 1 < text.size() && text.at(i + 1) == '\n')
            continue;
        value.append(isLineBreak(text.at(i)) ? ' ' : text.at(i));
    }
    return value;
}

// A cookie text holds one cookie per line where it was taken from several
// "Set-Cookie" headers (the network layer joins them with line feeds). On
// the wire they go as one "Cookie" header, separated by "; "; each line,
// attributes included, stays as it was. A text without line breaks goes out
// byte for byte; one with nothing but line breaks gives no bytes, so no
// header is sent.
inline QByteArray cookieHeaderValue(const QByteArray& text)
{
    if (!std::any_of(text.begin(), text.end(), isLineBreak))
        return text;
    QByteArray value;
    for (QByteArray line : linesOf(text)) {
        line = line.trimmed();
        while (line.endsWith(';'))
            line = line.chopped(1).trimmed();
        if (line.isEmpty())
            continue;
        if (!value.isEmpty())
            value += "; ";
        value += line;
    }
    return value.isEmpty() ? QByteArray() : value;
}

// Replaces any "Cookie" header of the request; null or empty bytes leave the
// request without one (the network layer drops a header with a null value).
inline void setCookieHeader(QNetworkRequest& request, const QByteArray& cookie)
{
    request.setRawHeader("Cookie", cookieHeaderValue(cookie));
}

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELHTTP_P_H
