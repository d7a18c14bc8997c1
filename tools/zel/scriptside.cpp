#include "scriptside.h"

#include <zelconstants.h>
#include <zelresponse.h>

ScriptSide::ScriptSide(QObject* parent)
    : QObject(parent)
{
}

void ScriptSide::receive(ZelNameSpace::Internal::ZelResponse* response)
{
    // Parentheses make a JSON object text an expression rather than a block.
    const QString expression = QLatin1Char('(') + response->message() + QLatin1Char(')');
    m_lastValue = m_engine.evaluate(expression);
    m_lastValid = !m_engine.hasUncaughtException();
    m_lastError = m_lastValid ? QString() : m_lastValue.toString();
    m_engine.clearExceptions();
    m_lastFields = m_lastValue.isString()
        ? m_lastValue.toString().split(QLatin1String(ZelNameSpace::Constants::JS_MESSAGE_SEPARATOR))
        : QStringList();
}
