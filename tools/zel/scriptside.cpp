#include "scriptside.h"

#include <zelresponse.h>

#include <QRegularExpression>
#include <QScriptEngine>
#include <QScriptValue>

QString utf8FromByteText(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0xff)
            return text;
    }
    return QString::fromUtf8(text.toLatin1());
}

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
    , m_engine(new QScriptEngine)
{
}

ScriptSide::~ScriptSide() = default;

void ScriptSide::receive(ZelNameSpace::Internal::ZelResponse* response)
{
    const QString text = utf8FromByteText(response->message());
    QScriptValue value;
    if (isQuotedLiteral(text)) {
        value = m_engine->evaluate(text);
    } else {
        const QScriptValue json = m_engine->globalObject().property(QStringLiteral("JSON"));
        value = json.property(QStringLiteral("parse")).call(json, QScriptValueList() << QScriptValue(text));
    }
    m_lastValid = !m_engine->hasUncaughtException();
    m_lastError = m_lastValid ? QString() : value.toString();
    m_engine->clearExceptions();
    m_lastValue = m_lastValid ? value.toVariant() : QVariant();
}
