#include "admin/configfile.h"

#include <QFile>
#include <QSet>

namespace zelbuildd {

namespace {

QString where(const QString& path, int line)
{
    return QString("%1:%2: ").arg(path).arg(line);
}

const QCommandLineOption* findOption(const QList<QCommandLineOption>& options, const QString& key)
{
    for (const auto& option : options) {
        if (option.names().contains(key))
            return &option;
    }
    return nullptr;
}

} // namespace

std::optional<QList<ConfigEntry>> readConfigFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QString("cannot read the configuration file %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QList<ConfigEntry> entries;
    QSet<QString> seen;
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        const auto line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const int equals = line.indexOf('=');
        const auto key = line.left(equals).trimmed();
        if (equals < 0 || key.isEmpty()) {
            *error = where(path, number) + "a line must read key = value";
            return std::nullopt;
        }
        if (seen.contains(key)) {
            *error = where(path, number) + key + " is given a second time";
            return std::nullopt;
        }
        seen.insert(key);
        entries.append({ number, key, line.mid(equals + 1).trimmed() });
    }
    return entries;
}

std::optional<QStringList> configArguments(const QString& path, const ConfigEntry& entry,
    const QList<QCommandLineOption>& options, QString* error)
{
    const auto* option = findOption(options, entry.key);
    if (!option) {
        *error = where(path, entry.line) + "unknown key " + entry.key;
        return std::nullopt;
    }
    const auto name = "--" + entry.key;
    if (!option->valueName().isEmpty())
        return QStringList { name, entry.value };
    if (entry.value == "true")
        return QStringList { name };
    if (entry.value == "false")
        return QStringList {};
    *error = where(path, entry.line) + entry.key + " takes true or false, not " + entry.value;
    return std::nullopt;
}

} // namespace zelbuildd
