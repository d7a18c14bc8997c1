/*
 * Turns one service response into plain Qt data or an error text. receive() evaluates a quoted
 * literal, hands other text to JSON.parse, and then overwrites the three result fields, so a
 * caller has to read them before the next response arrives.
 */
#include "scriptside.h"

#include "servicetext.h"

#include <zelresponse.h>

#include <QRegularExpression>

namespace {

// One double-quoted literal and nothing else: evaluating it can only make
// a string.
bool isQuotedLiteral(const QString& text)
{
    static const QRegularExpression literal(QStringLiteral("^\"(?:[^\"\\\\]|\\\\.)*\"$"),
        QRegularExpression::DotMatchesEverythingOption);
    return literal.match(text).hasMatch();
}

} // namespace

ScriptSide::ScriptSide(QObject* parent)
    : QObject(parent)
    , m_engine(new ZelNameSpace::Internal::ZelScriptEngine)
{
}

ScriptSide::~ScriptSide() = default;

void ScriptSide::receive(ZelNameSpace::Internal::ZelResponse* response)
{
    const QString text = utf8FromByteText(response->message());
    using ZelNameSpace::Internal::ZelScriptValue;
    ZelScriptValue value;
    // The text "done" with its quotes is evaluated to a string; {"id":7} goes to JSON.parse, and
    // so does bare text such as done, which fails there and leaves the message invalid.
    if (isQuotedLiteral(text)) {
        value = m_engine->evaluate(text);
    } else {
        const ZelScriptValue json = m_engine->globalObject().property(QStringLiteral("JSON"));
        ZelScriptValue parse = json.property(QStringLiteral("parse"));
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        value = parse.callWithInstance(json, { ZelScriptValue(text) });
#else
        value = parse.call(json, QScriptValueList() << ZelScriptValue(text));
#endif
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    m_lastValid = !value.isError();
#else
    m_lastValid = !m_engine->hasUncaughtException();
    m_engine->clearExceptions();
#endif
    // After a failure value holds the error object, so its text becomes the error and the last
    // value is emptied.
    m_lastError = m_lastValid ? QString() : value.toString();
    m_lastValue = m_lastValid ? value.toVariant() : QVariant();
}
