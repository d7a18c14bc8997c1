#include "build/targets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace zelbuildd {

namespace {

const char builtInTargets[]
    = R"json({"targets":[{"os":"linux","title":"Linux (x86_64)","qt":["5.15"],
"configure":["cmake","-S","{src}","-B","{build}","-DCMAKE_BUILD_TYPE=Release",
"-DCMAKE_INSTALL_PREFIX={prefix}"],
"build":["cmake","--build","{build}","--parallel","{cpus}"],
"install":["env","DESTDIR={stage}","cmake","--install","{build}"],
"result":"{stage}{prefix}"}]})json";

QByteArray jsonString(const QString& text)
{
    const auto array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

bool readStringList(const QJsonValue& value, QStringList* list)
{
    if (!value.isArray() || value.toArray().isEmpty())
        return false;
    for (const auto& item : value.toArray()) {
        if (!item.isString() || item.toString().isEmpty())
            return false;
        list->append(item.toString());
    }
    return true;
}

std::optional<Target> readTarget(const QJsonValue& value, QString* error)
{
    const auto object = value.toObject();
    Target target;
    target.os = object.value("os").toString();
    target.title = object.value("title").toString(target.os);
    if (target.os.isEmpty()) {
        *error = "a target has no \"os\"";
        return std::nullopt;
    }
    const struct
    {
        const char* key;
        QStringList* list;
    } lists[] = { { "qt", &target.toolkitVersions }, { "configure", &target.configure },
        { "build", &target.build }, { "install", &target.install } };
    const auto result = object.value("result");
    if (!result.isUndefined()) {
        target.result = result.toString();
        if (!target.result.startsWith("{stage}")) {
            *error = QString("target \"%1\" needs \"result\" as a folder starting with {stage}")
                         .arg(target.os);
            return std::nullopt;
        }
    }
    for (const auto& field : lists) {
        if (!readStringList(object.value(field.key), field.list)) {
            *error = QString("target \"%1\" needs \"%2\" as a non-empty list of strings")
                         .arg(target.os, field.key);
            return std::nullopt;
        }
    }
    return target;
}

QString expandArgument(const QString& argument, const QMap<QString, QString>& values)
{
    // One left-to-right pass, so a substituted path that happens to contain "{build}"
    // is not expanded again.
    QString result;
    int position = 0;
    while (position < argument.size()) {
        const int open = argument.indexOf('{', position);
        const int close = open < 0 ? -1 : argument.indexOf('}', open);
        if (close < 0) {
            result += argument.mid(position);
            break;
        }
        const auto name = argument.mid(open + 1, close - open - 1);
        result += argument.mid(position, open - position);
        result += values.contains(name) ? values.value(name) : argument.mid(open, close - open + 1);
        position = close + 1;
    }
    return result;
}

} // namespace

TargetTable TargetTable::builtIn()
{
    QString error;
    return *fromJson(builtInTargets, &error);
}

std::optional<TargetTable> TargetTable::fromJson(const QByteArray& json, QString* error)
{
    QJsonParseError parseError;
    const auto document = QJsonDocument::fromJson(json, &parseError);
    if (document.isNull()) {
        *error = "the targets file is not JSON: " + parseError.errorString();
        return std::nullopt;
    }
    const auto list = document.object().value("targets").toArray();
    if (list.isEmpty()) {
        *error = "the targets file has no \"targets\" list";
        return std::nullopt;
    }
    TargetTable table;
    QSet<QString> seen;
    for (const auto& value : list) {
        auto target = readTarget(value, error);
        if (!target)
            return std::nullopt;
        if (seen.contains(target->os)) {
            *error = QString("target \"%1\" is listed twice").arg(target->os);
            return std::nullopt;
        }
        seen.insert(target->os);
        table.targets_.push_back(std::move(*target));
    }
    return table;
}

const Target* TargetTable::find(const QString& os, const QString& toolkitVersion) const
{
    for (const auto& target : targets_) {
        if (target.os == os && target.toolkitVersions.contains(toolkitVersion))
            return &target;
    }
    return nullptr;
}

QByteArray TargetTable::propertiesJson() const
{
    QByteArrayList titles;
    QByteArrayList systems;
    for (const auto& target : targets_) {
        titles.append(jsonString(target.os) + ':' + jsonString(target.title));
        QByteArrayList versions;
        for (const auto& version : target.toolkitVersions)
            versions.append(jsonString(version) + ":{}");
        systems.append(jsonString(target.os) + ":{\"qt\":{" + versions.join(',') + "}}");
    }
    return "{\"titles\":{\"os\":{" + titles.join(',') + "}},\"map\":{\"os\":{" + systems.join(',')
        + "}}}";
}

QStringList expandPlaceholders(const QStringList& argv, const QMap<QString, QString>& values)
{
    QStringList expanded;
    for (const auto& argument : argv)
        expanded.append(expandArgument(argument, values));
    return expanded;
}

} // namespace zelbuildd
