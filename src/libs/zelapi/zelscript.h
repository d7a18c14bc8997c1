#ifndef ZELSCRIPT_H
#define ZELSCRIPT_H

#include <QtGlobal>

// The script engine that holds parsed JSON replies: Qt Script in the Qt 5
// build, its successor QJSEngine (module Qml) in the Qt 6 build. The rest of
// the interface is the same in both.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QJSEngine>
#include <QJSValue>
#else
#include <QScriptEngine>
#include <QScriptValue>
#endif

namespace ZelNameSpace {
namespace Internal {

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
using ZelScriptEngine = QJSEngine;
using ZelScriptValue = QJSValue;
#else
using ZelScriptEngine = QScriptEngine;
using ZelScriptValue = QScriptValue;
#endif

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELSCRIPT_H
