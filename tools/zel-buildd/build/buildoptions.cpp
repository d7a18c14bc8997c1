#include "build/buildoptions.h"

#include <QRegularExpression>

namespace zelbuildd {

namespace {

constexpr int maxCacheOptions = 64;
constexpr int maxValueBytes = 4096;

bool isPlainName(const QString& name)
{
    static const QRegularExpression plain("^[A-Za-z0-9_]{1,128}$");
    return plain.match(name).hasMatch();
}

bool isOneLine(const QString& value)
{
    return value.toUtf8().size() <= maxValueBytes && !value.contains('\n') && !value.contains('\r')
        && !value.contains(QChar(0));
}

bool isInstallPrefix(const QString& path)
{
    if (!path.startsWith('/'))
        return false;
    const auto parts = path.split('/', Qt::SkipEmptyParts);
    return !parts.contains(".") && !parts.contains("..") && !path.contains("//");
}

} // namespace

QStringList BuildOptions::configureArguments() const
{
    QStringList arguments;
    if (!buildType.isEmpty())
        arguments << "-DCMAKE_BUILD_TYPE=" + buildType;
    for (const auto& option : cacheOptions)
        arguments << "-D" + option;
    return arguments;
}

std::optional<BuildOptions> buildOptionsFrom(
    const std::vector<std::pair<std::string, std::string>>& query, QString* refusal)
{
    BuildOptions options;
    for (const auto& [key, rawValue] : query) {
        const auto value = QString::fromStdString(rawValue);
        if (key == "buildType") {
            if (!isPlainName(value)) {
                *refusal = "a build type is 1 to 128 letters, digits and '_'";
                return std::nullopt;
            }
            options.buildType = value;
        } else if (key == "define") {
            const auto name = value.section('=', 0, 0);
            const auto setting = value.section('=', 1);
            if (!value.contains('=') || !isPlainName(name) || !isOneLine(setting)) {
                *refusal = "a CMake option is NAME=VALUE, the name 1 to 128 letters, digits and "
                           "'_', the value one line of at most 4096 bytes";
                return std::nullopt;
            }
            if (options.cacheOptions.size() == maxCacheOptions) {
                *refusal
                    = QString("an upload may give at most %1 CMake options").arg(maxCacheOptions);
                return std::nullopt;
            }
            if (name == "CMAKE_INSTALL_PREFIX") {
                if (!isInstallPrefix(setting)) {
                    *refusal = "CMAKE_INSTALL_PREFIX must be an absolute path without \".\" or "
                               "\"..\" parts";
                    return std::nullopt;
                }
                options.installPrefix
                    = setting.size() > 1 && setting.endsWith('/') ? setting.chopped(1) : setting;
            }
            options.cacheOptions << name + '=' + setting;
        }
    }
    return options;
}

} // namespace zelbuildd
