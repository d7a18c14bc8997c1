#ifndef ZELBUILD_SETTINGS_H
#define ZELBUILD_SETTINGS_H

#include <QString>
#include <QStringList>

class KConfigGroup;

// The plug-in's configuration group, in kdeveloprc and in a project's .kdev4 file.
inline const char* settingsGroupName()
{
    return "Zel Remote Build";
}

// Where and as whom to build: from the configuration (Configure KDevelop),
// each value overridden by the ZEL_* variable zel honours for it. A password
// is never part of it: it lives in the wallet, or in the file PasswordFile names.
struct ServiceSettings
{
    QString serviceUrl;
    QString portalUrl;          // empty: the service URL + /sso
    QString user;
    QString caFile;
    QString proxy = QStringLiteral("none"); // none, system or HOST:PORT
    QString proxyUser;
    QString passwordFile;
    QString proxyPasswordFile;
    int transferTimeoutSec = 60;
    int buildTimeoutSec = 1800;

    QString effectivePortalUrl() const;
    // The configured values alone (kdeveloprc, through the settings page's
    // skeleton), then the same with the environment applied.
    static ServiceSettings configured();
    static ServiceSettings read();
    ServiceSettings withEnvironment() const;
    // The ZEL_* variables set, whose values win over the configuration.
    static QStringList environmentOverrides();
};

// What one project builds remotely: its target (the service's os key;
// empty: the first the service offers, with its newest toolkit), the
// toolkit version, the patterns left out and where results go.
struct ProjectSettings
{
    QString target;
    QString toolkit;
    QStringList excludes;
    QString buildsFolder;       // relative to the project, or absolute
    QString workspaceKey;       // the project's workspace at the service; made on its first build
    QString buildType; // empty: the target's
    QStringList cmakeOptions; // NAME=VALUE

    static ProjectSettings read(const KConfigGroup& group);
    QString buildsPath(const QString& projectRoot) const;
    // The build type and options as the upload's query asks for them.
    QString configureQuery() const;
};

#endif // ZELBUILD_SETTINGS_H
