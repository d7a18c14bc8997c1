#ifndef ZEL_FUZZSUPPORT_H
#define ZEL_FUZZSUPPORT_H

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// One application object for the whole run, and the library's trace off:
// writing it for every input would cost more than the input itself.
inline void startFuzzing(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("zelapi.debug=false"));
}

// Any text of UTF-16 code units, lone surrogates and zeros included.
inline QString utf16Text(const uint8_t* data, size_t size)
{
    QString text(int(size / 2), Qt::Uninitialized);
    std::memcpy(text.data(), data, size / 2 * 2);
    return text;
}

// A finding: libFuzzer keeps the input that led here.
[[noreturn]] inline void finding(const char* what, const QString& detail = QString())
{
    std::fprintf(stderr, "finding: %s %s\n", what, qUtf8Printable(detail));
    std::abort();
}

#endif // ZEL_FUZZSUPPORT_H
