#ifndef ZEL_SCRIPTSIDE_H
#define ZEL_SCRIPTSIDE_H

#include <QObject>
#include <QScriptEngine>
#include <QScriptValue>
#include <QStringList>

namespace ZelNameSpace {
namespace Internal {
class ZelResponse;
}
} // namespace ZelNameSpace

// The script side of the host, as an IDE plug-in's JavaScript UI would have
// it: every response reaches it through the service client's jsResponse
// signal, and its message is evaluated as one script expression.
class ScriptSide : public QObject
{
    Q_OBJECT

public:
    explicit ScriptSide(QObject* parent = nullptr);

    // The value the last message evaluated to, and, for a string, its
    // fields split at ":::".
    QScriptValue lastValue() const { return m_lastValue; }
    QStringList lastFields() const { return m_lastFields; }
    bool lastWasValid() const { return m_lastValid; }
    QString lastError() const { return m_lastError; }

public slots:
    void receive(ZelNameSpace::Internal::ZelResponse* response);

private:
    QScriptEngine m_engine;
    QScriptValue m_lastValue;
    QStringList m_lastFields;
    bool m_lastValid = false;
    QString m_lastError;
};

#endif // ZEL_SCRIPTSIDE_H
