// The portal requests' search for the login ticket in a page.
#include "fuzzsupport.h"

#include <zelssotalvor.h>

using ZelNameSpace::Internal::ZelSsoFormTalvor;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    startFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Pages arrive one character per byte.
    const QString page = QString::fromLatin1(reinterpret_cast<const char*>(data), int(size));
    const QString id = ZelSsoFormTalvor::specialIdIn(page);
    const QLatin1String marker("name=\"lt\" value=\"");
    // The first marker in the page counts, so a later one plays no part in the checks below.
    const int at = page.indexOf(marker);
    if (at < 0) {
        // Null, not merely empty: an empty but non-null ticket is a finding here as well.
        if (!id.isNull())
            finding("a ticket without its marker:", id);
        return 0;
    }
    const int start = at + marker.size();
    if (id.contains(QLatin1Char('"')))
        finding("the ticket holds a double quote:", id);
    if (page.mid(start, id.size()) != id)
        finding("the ticket is not the text after the marker:", id);
    // The ticket must run up to the next quote or the end of the page. With the marker at 0 and
    // the ticket LT-1, start is 17 and end is 21, where the quote must stand.
    const int end = start + id.size();
    if (end != page.size() && page.at(end) != QLatin1Char('"'))
        finding("the ticket stops before its closing quote:", id);
    return 0;
}
