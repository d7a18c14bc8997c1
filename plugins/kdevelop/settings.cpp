#include "settings.h"

#include "serviceaddress.h"
#include "zelbuildsettings.h"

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

ServiceSettings ServiceSettings::configured()
{
    ZelBuildSettings* stored = ZelBuildSettings::self();
    stored->read();
    ServiceSettings settings;
    settings.serviceUrl = stored->serviceUrl();
    settings.portalUrl = stored->portalUrl();
    settings.user = stored->user();
    settings.caFile = stored->caFile();
    settings.proxy = stored->proxy();
    settings.proxyUser = stored->proxyUser();
    settings.passwordFile = stored->passwordFile();
    settings.proxyPasswordFile = stored->proxyPasswordFile();
    settings.transferTimeoutSec = stored->transferTimeout();
    settings.buildTimeoutSec = stored->buildTimeout();
    return settings;
}

ServiceSettings ServiceSettings::read()
{
    return configured().withEnvironment();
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

ProjectSettings ProjectSettings::read(const KConfigGroup& group)
{
    ProjectSettings settings;
    settings.target = group.readEntry("Target", QString());
    settings.toolkit = group.readEntry("Toolkit", QString());
    settings.excludes = group.readEntry("Excludes", QStringList());
    settings.buildsFolder = group.readEntry("BuildsFolder", QStringLiteral("builds"));
    settings.workspaceKey = group.readEntry("WorkspaceKey", QString());
    settings.buildType = group.readEntry("BuildType", QString());
    settings.cmakeOptions = group.readEntry("CMakeOptions", QStringList());
    return settings;
}

QString ProjectSettings::configureQuery() const
{
    return ::configureQuery(buildType, cmakeOptions);
}

QString ProjectSettings::buildsPath(const QString& projectRoot) const
{
    // A cleared entry is read as an empty string and not as the default, so the fallback is
    // repeated here. A relative folder hangs off the project root and an absolute one is kept:
    // root /src/hello with ../out gives /src/out.
    const QString folder = buildsFolder.isEmpty() ? QStringLiteral("builds") : buildsFolder;
    return QDir::cleanPath(QDir(projectRoot).absoluteFilePath(folder));
}
