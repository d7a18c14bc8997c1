// The download's file name from a "content-disposition" value: the file
// must land directly in the builds directory.
#include "fuzzsupport.h"

#include <zeldownloadbinaryrequest.h>

#include <QByteArray>

using ZelNameSpace::Internal::ZelDownloadBinaryRequest;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    startFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Takes the size explicitly, so zero bytes in the input stay part of the value.
    const QByteArray disposition(reinterpret_cast<const char*>(data), int(size));
    const QString name = ZelDownloadBinaryRequest::fileNameFromDisposition(disposition);
    // Both separators are refused on every platform, though only Windows treats the backslash as
    // one.
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        finding("the name holds a separator:", name);
    // Joined to a folder, these name the folder itself or its parent.
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        finding("the name is a directory:", name);
    // System calls stop at a zero: "a\0b" would open "a".
    if (name.contains(QChar(0)))
        finding("the name holds a zero character:", name);
    return 0;
}
