#ifndef ZEL_HUMANSIZE_H
#define ZEL_HUMANSIZE_H

#include <QString>

// "512 B", "1.5 KiB", "20.0 MiB", "2.1 GiB": sizes as the hosts show them.
QString humanSize(qint64 bytes);

#endif // ZEL_HUMANSIZE_H
