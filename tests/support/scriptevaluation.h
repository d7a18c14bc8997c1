#ifndef ZEL_SCRIPTEVALUATION_H
#define ZEL_SCRIPTEVALUATION_H

#include <zelscript.h>

#include <QString>

// What the host's script side makes of a response message: its text, or
// false and the error's text when the message is no valid script expression.
inline bool evaluateMessage(const QString& message, QString& text)
{
    ZelNameSpace::Internal::ZelScriptEngine engine;
    const ZelNameSpace::Internal::ZelScriptValue value = engine.evaluate(message);
    text = value.toString();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return !value.isError();
#else
    return !engine.hasUncaughtException();
#endif
}

#endif // ZEL_SCRIPTEVALUATION_H
