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
/** The script engine of the Qt 6 build: QJSEngine. */
using ZelScriptEngine = QJSEngine;
/** A value of ZelScriptEngine, as ZelNetworkAccessManager::parseJson() returns it: QJSValue. */
using ZelScriptValue = QJSValue;
#else
/**
 * The script engine that holds parsed JSON replies: QScriptEngine in the
 * Qt 5 build, QJSEngine in the Qt 6 build.
 */
using ZelScriptEngine = QScriptEngine;
/**
 * A value of ZelScriptEngine, as ZelNetworkAccessManager::parseJson()
 * returns it: QScriptValue in the Qt 5 build, QJSValue in the Qt 6 build.
 * A missing member reads as an invalid value in Qt 5 and as @c undefined in
 * Qt 6; both give an empty text through the library's parsers.
 */
using ZelScriptValue = QScriptValue;
#endif

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELSCRIPT_H
