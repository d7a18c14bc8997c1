#ifndef ZELFILENAME_P_H
#define ZELFILENAME_P_H

#include <QByteArray>
#include <QFile>
#include <QString>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace ZelNameSpace {
namespace Internal {

// Whether every character is one byte of a name that is not plain ASCII:
// the only way Qt holds a file name whose bytes are not valid in the local
// 8-bit encoding (UTF-8) is one character per byte, as
// QString::fromLatin1() reads it.
inline bool mayBeByteForByte(const QString& path)
{
    bool beyondAscii = false;
    for (const QChar c : path) {
        if (c.unicode() > 0xFF)
            return false;
        beyondAscii = beyondAscii || c.unicode() > 0x7F;
    }
    return beyondAscii;
}

// The bytes of a source file's name on disk: the local 8-bit encoding of
// the path, or, when that names no file but the path read one character per
// byte does, those bytes.
inline QByteArray localFileName(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
#ifdef Q_OS_UNIX
    if (!mayBeByteForByte(path))
        return encoded;
    struct stat status;
    if (::lstat(encoded.constData(), &status) == 0)
        return encoded;
    const QByteArray bytes = path.toLatin1();
    if (::lstat(bytes.constData(), &status) == 0)
        return bytes;
#endif
    return encoded;
}

// Whether the path names its file only byte for byte (see localFileName()).
inline bool namedByteForByte(const QString& path)
{
    return mayBeByteForByte(path) && localFileName(path) != QFile::encodeName(path);
}

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELFILENAME_P_H
