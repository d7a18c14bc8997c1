// The message escaping: every text becomes a double-quoted script string
// literal that evaluates back to the same text.
#include "fuzzsupport.h"

#include <zelresponse.h>
#include <zelscript.h>

using ZelNameSpace::Internal::ZelResponse;
using ZelNameSpace::Internal::ZelScriptEngine;
using ZelNameSpace::Internal::ZelScriptValue;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    startFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An engine per input: QJSEngine keeps what it evaluated on a heap of its
    // own until it collects or ends, which the leak checker cannot see into.
    ZelScriptEngine engine;
    const QString text = utf16Text(data, size);
    ZelResponse response(nullptr);
    response.setMessage(text);
    const QString literal = response.message();
    if (literal.size() < 2 || !literal.startsWith(QLatin1Char('"'))
        || !literal.endsWith(QLatin1Char('"')))
        finding("not a double-quoted literal:", literal);
    const ZelScriptValue value = engine.evaluate(literal);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    if (value.isError())
        finding("the literal does not evaluate:", value.toString());
#else
    if (engine.hasUncaughtException()) {
        const QString error = value.toString();
        engine.clearExceptions();
        finding("the literal does not evaluate:", error);
    }
#endif
    if (!value.isString() || value.toString() != text)
        finding("the literal evaluates to another text:", literal);
    return 0;
}
