#ifndef ZEL_OPTIONS_H
#define ZEL_OPTIONS_H

#include <QMap>
#include <QString>
#include <QStringList>

// What the user asked for: the command line first, then the ZEL_*
// environment variables, then zel.conf in the user's configuration folder,
// then the defaults.
struct Options
{
    QString command;             // targets, build, check, status, download or config
    QString projectDir;          // build: the project folder
    QString projectId;           // status, download: the service's project id
    QString targetKey;           // build: the target os key, first offered when empty
    QString serviceUrl;          // build service base URL, no trailing slash
    QString portalUrl;           // portal single-sign-on base URL (…/login, …/auth)
    QString user;
    QString passwordFile;        // empty: prompt (or read one line from stdin)
    QString proxy;               // none, system, or HOST:PORT
    QString proxyUser;
    QString proxyPasswordFile;
    QString caFile;
    QString buildsDir;
    QStringList excludes;        // build: glob patterns of files and folders not packed
    int transferTimeoutSec = 60;
    int buildTimeoutSec = 1800;
    bool json = false;
    bool jsonEvents = false;
    bool force = false;          // overwrite downloads of the same name
    bool strict = false;         // an empty result is a failure

    // For the configurable settings: where each value came from.
    QMap<QString, QString> sources;
    QString configFile;
};

enum class ParseResult { Run, Exit, UsageError };

// Parses argv and the configuration. Exit means --help or --version was
// printed; UsageError leaves the reason in error.
ParseResult parseOptions(const QStringList& arguments, Options& options, QString& error);

// The settings `zel config` shows, in order, with their values and sources.
QStringList configurationReport(const Options& options);

// The password, from the password file, or else asked for on the terminal
// without echo (or read as one line when stdin is not a terminal).
bool readPassword(const QString& passwordFile, const QString& prompt, QString& password);

#endif // ZEL_OPTIONS_H
