#ifndef ZEL_SERVICETEXT_H
#define ZEL_SERVICETEXT_H

#include <QString>

// Text holding one character per byte (as the library hands on a reply),
// read as the UTF-8 it carries; text that already holds wider characters
// is kept as it is.
QString utf8FromByteText(const QString& text);

// The service's words fit for one line of a message: white space folded,
// at most a few hundred characters, an ellipsis where they were cut.
QString shortenedServiceText(const QString& text);

#endif // ZEL_SERVICETEXT_H
