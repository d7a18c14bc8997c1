#ifndef ZEL_SCRIPTSIDE_H
#define ZEL_SCRIPTSIDE_H

#include <zelscript.h>

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

namespace ZelNameSpace {
namespace Internal {
class ZelResponse;
}
} // namespace ZelNameSpace

// The script side of the host, as an IDE plug-in's JavaScript UI would have
// it: every response reaches it through the service client's jsResponse
// signal. A JSON reply is parsed with JSON.parse, never run; only a message
// in the library's own escaped string-literal form is evaluated. Either way
// the text is first turned from one character per byte back into UTF-8.
// This file is the only one that knows the script engine (Qt Script or,
// in the Qt 6 build, QJSEngine: the library's ZelScriptEngine).
class ScriptSide : public QObject
{
    Q_OBJECT

public:
    explicit ScriptSide(QObject* parent = nullptr);
    ~ScriptSide() override;

    // The value of the last message as plain Qt data (a string, or maps and
    // lists for JSON), and whether it was read without error.
    QVariant lastValue() const { return m_lastValue; }
    bool lastWasValid() const { return m_lastValid; }
    QString lastError() const { return m_lastError; }

public slots:
    void receive(ZelNameSpace::Internal::ZelResponse* response);

private:
    std::unique_ptr<ZelNameSpace::Internal::ZelScriptEngine> m_engine;
    QVariant m_lastValue;
    bool m_lastValid = false;
    QString m_lastError;
};

#endif // ZEL_SCRIPTSIDE_H
