// The message escaping: every text becomes a double-quoted script string
// literal that evaluates back to the same text.
#include "fuzzsupport.h"

#include <zelresponse.h>

#include <QScriptEngine>

using ZelNameSpace::Internal::ZelResponse;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    startFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QScriptEngine engine;
    const QString text = utf16Text(data, size);
    ZelResponse response(nullptr);
    response.setMessage(text);
    const QString literal = response.message();
    if (literal.size() < 2 || !literal.startsWith(QLatin1Char('"'))
        || !literal.endsWith(QLatin1Char('"')))
        finding("not a double-quoted literal:", literal);
    const QScriptValue value = engine.evaluate(literal);
    if (engine.hasUncaughtException()) {
        const QString error = value.toString();
        engine.clearExceptions();
        finding("the literal does not evaluate:", error);
    }
    if (!value.isString() || value.toString() != text)
        finding("the literal evaluates to another text:", literal);
    return 0;
}
