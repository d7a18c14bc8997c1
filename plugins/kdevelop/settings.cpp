/*
 * Loads and stores the service and project settings as plain structs over a KConfigGroup, and lays
 * the ZEL_* environment variables over the stored service values. read() is fromConfig() followed
 * by withEnvironment(), so values that are to be written back belong to fromConfig() alone;
 * otherwise what the environment says would end up in the configuration. Nothing is validated
 * here, and the project settings have no environment layer.
 */
#include "settings.h"

#include <KConfigGroup>

#include <QDir>

namespace {

// The same names that withEnvironment() passes one by one. A variable added there has to be added
// here too, or environmentOverrides() won't report it.
const char* const kVariables[] = { "ZEL_SERVICE", "ZEL_PORTAL", "ZEL_USER", "ZEL_CA_FILE", "ZEL_PROXY",
    "ZEL_PROXY_USER", "ZEL_PASSWORD_FILE", "ZEL_PROXY_PASSWORD_FILE" };

void overrideFromEnvironment(QString& value, const char* variable)
{
    // Set but empty counts as set: ZEL_PORTAL= wipes a configured portal, and effectivePortalUrl()
    // then falls back to the service URL.
    if (qEnvironmentVariableIsSet(variable))
        value = qEnvironmentVariable(variable);
}

} // namespace

QString ServiceSettings::effectivePortalUrl() const
{
    // Worked out at each call and not stored, so a service URL changed by ZEL_SERVICE moves the
    // derived portal along with it.
    return portalUrl.isEmpty() ? serviceUrl + QStringLiteral("/sso") : portalUrl;
}

ServiceSettings ServiceSettings::fromConfig(const KConfigGroup& group)
{
    ServiceSettings settings;
    settings.serviceUrl = group.readEntry("ServiceUrl", QString());
    settings.portalUrl = group.readEntry("PortalUrl", QString());
    settings.user = group.readEntry("User", QString());
    settings.caFile = group.readEntry("CaFile", QString());
    settings.proxy = group.readEntry("Proxy", QStringLiteral("none"));
    settings.proxyUser = group.readEntry("ProxyUser", QString());
    settings.passwordFile = group.readEntry("PasswordFile", QString());
    settings.proxyPasswordFile = group.readEntry("ProxyPasswordFile", QString());
    settings.transferTimeoutSec = group.readEntry("TransferTimeout", 60);
    settings.buildTimeoutSec = group.readEntry("BuildTimeout", 1800);
    return settings;
}

ServiceSettings ServiceSettings::read(const KConfigGroup& group)
{
    return fromConfig(group).withEnvironment();
}

ServiceSettings ServiceSettings::withEnvironment() const
{
    ServiceSettings settings = *this;
    overrideFromEnvironment(settings.serviceUrl, "ZEL_SERVICE");
    overrideFromEnvironment(settings.portalUrl, "ZEL_PORTAL");
    overrideFromEnvironment(settings.user, "ZEL_USER");
    overrideFromEnvironment(settings.caFile, "ZEL_CA_FILE");
    overrideFromEnvironment(settings.proxy, "ZEL_PROXY");
    overrideFromEnvironment(settings.proxyUser, "ZEL_PROXY_USER");
    overrideFromEnvironment(settings.passwordFile, "ZEL_PASSWORD_FILE");
    overrideFromEnvironment(settings.proxyPasswordFile, "ZEL_PROXY_PASSWORD_FILE");
    // The default in fromConfig() covers a missing key only. An entry stored empty, or ZEL_PROXY
    // set to nothing, gets here as an empty string and has to become "none" as well.
    if (settings.proxy.isEmpty())
        settings.proxy = QStringLiteral("none");
    return settings;
}

QStringList ServiceSettings::environmentOverrides()
{
    QStringList set;
    for (const char* variable : kVariables) {
        if (qEnvironmentVariableIsSet(variable))
            set << QString::fromLatin1(variable);
    }
    return set;
}

void ServiceSettings::write(KConfigGroup& group) const
{
    // The keys must stay those of fromConfig(), or a saved value is read back as its default.
    group.writeEntry("ServiceUrl", serviceUrl);
    group.writeEntry("PortalUrl", portalUrl);
    group.writeEntry("User", user);
    group.writeEntry("CaFile", caFile);
    group.writeEntry("Proxy", proxy);
    group.writeEntry("ProxyUser", proxyUser);
    group.writeEntry("PasswordFile", passwordFile);
    group.writeEntry("ProxyPasswordFile", proxyPasswordFile);
    group.writeEntry("TransferTimeout", transferTimeoutSec);
    group.writeEntry("BuildTimeout", buildTimeoutSec);
}

ProjectSettings ProjectSettings::read(const KConfigGroup& group)
{
    ProjectSettings settings;
    settings.target = group.readEntry("Target", QString());
    settings.toolkit = group.readEntry("Toolkit", QString());
    settings.excludes = group.readEntry("Excludes", QStringList());
    settings.buildsFolder = group.readEntry("BuildsFolder", QStringLiteral("builds"));
    return settings;
}

void ProjectSettings::write(KConfigGroup& group) const
{
    group.writeEntry("Target", target);
    group.writeEntry("Toolkit", toolkit);
    group.writeEntry("Excludes", excludes);
    group.writeEntry("BuildsFolder", buildsFolder);
}

QString ProjectSettings::buildsPath(const QString& projectRoot) const
{
    // A cleared entry is read as an empty string and not as the default, so the fallback is
    // repeated here. A relative folder hangs off the project root and an absolute one is kept:
    // root /src/hello with ../out gives /src/out.
    const QString folder = buildsFolder.isEmpty() ? QStringLiteral("builds") : buildsFolder;
    return QDir::cleanPath(QDir(projectRoot).absoluteFilePath(folder));
}
