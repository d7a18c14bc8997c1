#pragma once

#include "build/targets.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelbuildd {

// What an upload asks of its build beyond the target: a build type and CMake cache
// options, each checked so that it stays one argument of the configure step.
struct BuildOptions
{
    QString buildType;
    // NAME=VALUE pairs, in the order the upload gives them.
    QStringList cacheOptions;
    QString installPrefix = defaultInstallPrefix;

    // Put after the target's configure arguments, so they win over its defaults.
    QStringList configureArguments() const;
};

// From the query's `buildType=TYPE` and each `define=NAME=VALUE`: a type and names of
// letters, digits and '_', values without line breaks or NUL; CMAKE_INSTALL_PREFIX, when
// given, an absolute path without "." or ".." parts, which becomes the install prefix.
// Empty with `refusal` set when one is not.
std::optional<BuildOptions> buildOptionsFrom(
    const std::vector<std::pair<std::string, std::string>>& query, QString* refusal);

} // namespace zelbuildd
