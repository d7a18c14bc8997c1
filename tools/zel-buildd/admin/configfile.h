#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace zelbuildd {

// One `key = value` line of the configuration file.
struct ConfigEntry
{
    int line = 0;
    QString key;
    QString value;
};

// Reads `key = value` lines (`#` lines and blank lines ignored); nothing, with
// "FILE:LINE: why" in `error`, for a line of another form or a key given twice.
std::optional<QList<ConfigEntry>> readConfigFile(const QString& path, QString* error);

// The command-line arguments an entry stands for, checked against the options the command
// line takes: a flag takes true or false, an option with a value takes any value. Nothing,
// with "FILE:LINE: why" in `error`, for a key no option has or a flag's other value.
std::optional<QStringList> configArguments(const QString& path, const ConfigEntry& entry,
    const QList<QCommandLineOption>& options, QString* error);

} // namespace zelbuildd
