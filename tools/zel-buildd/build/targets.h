#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace zelbuildd {

// One build target: an operating system, the toolkit versions offered for it and the
// three argv lists run to configure, build and install a project.
struct Target
{
    QString os;
    QString title;
    QStringList toolkitVersions;
    QStringList configure;
    QStringList build;
    QStringList install;
    // The folder whose content is the result, placeholders and all: the stage itself, or
    // the install prefix inside it when the target installs with DESTDIR.
    QString result = "{stage}";
};

// Where a project is installed unless its upload names another prefix.
constexpr char defaultInstallPrefix[] = "/usr/local";

class TargetTable
{
public:
    // This machine's own CMake toolchain, as one "linux" target with Qt 5.15.
    static TargetTable builtIn();
    static std::optional<TargetTable> fromJson(const QByteArray& json, QString* error);

    const Target* find(const QString& os, const QString& toolkitVersion) const;
    // The /properties reply. Written by hand because QJsonObject sorts its keys, and the
    // client shows targets and versions in the order the configuration lists them.
    QByteArray propertiesJson() const;

private:
    std::vector<Target> targets_;
};

// Replaces `{name}` placeholders in each argument; arguments stay separate, so a value
// with blanks or quotes never splits into more arguments.
QStringList expandPlaceholders(const QStringList& argv, const QMap<QString, QString>& values);

} // namespace zelbuildd
