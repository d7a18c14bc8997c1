#ifndef ZELTEXT_P_H
#define ZELTEXT_P_H

#include <QByteArray>
#include <QString>

namespace ZelNameSpace {
namespace Internal {

// Bytes from the network become text one character per byte, and the text
// ends at the first zero byte, as a C string would.
inline QString textFromBytes(const QByteArray& bytes)
{
    const int length = int(qstrnlen(bytes.constData(), uint(bytes.size())));
    return QString::fromLatin1(bytes.constData(), length);
}

// Text going into headers becomes one byte per character.
inline QByteArray bytesFromText(const QString& text)
{
    return text.toLatin1();
}

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELTEXT_P_H
