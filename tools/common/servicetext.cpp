/*
 * Repairs the encoding of a service's text and shortens it for a message.
 */
#include "servicetext.h"

namespace {

const int kServiceTextLimit = 300;

} // namespace

QString utf8FromByteText(const QString& text)
{
    // A character above 0xff shows decoded text, which toLatin1() would damage.
    for (const QChar c : text) {
        if (c.unicode() > 0xff)
            return text;
    }
    return QString::fromUtf8(text.toLatin1());
}

QString shortenedServiceText(const QString& text)
{
    const QString folded = text.simplified();
    return folded.size() > kServiceTextLimit ? folded.left(kServiceTextLimit) + QStringLiteral("…")
                                             : folded;
}
