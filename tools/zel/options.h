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
    QString command;             // targets, build, check, status, download, list, cancel or config
    QString projectDir;          // build: the project folder
    QString projectId;           // status, download, cancel: the service's project id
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
    QString buildType; // build: CMake build type, the target's when empty
    QStringList cmakeOptions; // build: NAME=VALUE cache options, in order
    int listLimit = 0; // list: the newest builds only, this many; 0: all
    QStringList listStates; // list: builds in these states only; empty: all
    int transferTimeoutSec = 60;
    int buildTimeoutSec = 1800;
    bool json = false;
    bool jsonEvents = false;
    bool force = false;          // overwrite downloads of the same name
    bool strict = false;         // an empty result is a failure
    bool dryRun = false;         // build: list what would be packed, send nothing
    bool clean = false;          // build: the whole project into fresh folders, not the workspace
    bool follow = false;         // status: follow the log until the build ends
    bool quiet = false;          // errors, warnings and asked-for data only
    bool verbose = false;        // also the addresses and selections used
    bool idsOnly = false; // list: the ids alone, one a line
    bool keysOnly = false; // targets: the keys alone, one a line

    // For the configurable settings: where each value came from, and what
    // is wrong with a value (by setting name).
    QMap<QString, QString> values;      // as given, by setting name
    QMap<QString, QString> sources;
    QMap<QString, QString> problems;
    // Lines of zel.conf that zel does not understand; shown as warnings.
    QStringList warnings;
    QString configFile;
};

enum class ParseResult { Run, Exit, UsageError };

// Parses argv and the configuration. Exit means help, the version or the
// manual page was printed; UsageError leaves the reason in error (and
// sets json or jsonEvents when they were asked for, so the error can be
// given in that form).
ParseResult parseOptions(const QStringList& arguments, Options& options, QString& error);

// One line of `zel config`: a setting, its value, where the value came
// from, and what is wrong with it (empty when nothing).
struct SettingReport
{
    QString key;
    QString value;
    QString source;
    QString problem;
};
QList<SettingReport> configurationReport(const Options& options);

// The password, from the password file, or else asked for on the terminal
// without echo (or read as one line when stdin is not a terminal).
bool readPassword(const QString& passwordFile, const QString& prompt, QString& password);

// The states of a build as the service names them.
const QStringList& buildStateNames();

// Checks a proxy setting; false with what is wrong.
bool parseProxy(const QString& proxy, QString& host, quint16& port, QString& problem);

#endif // ZEL_OPTIONS_H
