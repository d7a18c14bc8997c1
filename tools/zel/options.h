#ifndef ZEL_OPTIONS_H
#define ZEL_OPTIONS_H

#include <QString>
#include <QStringList>

// What the user asked for on the command line.
struct Options
{
    QString command;             // targets, build or check
    QString projectDir;          // build: the project folder
    QString targetKey;           // build: the target os key, first offered when empty
    QString serviceUrl;          // build service base URL
    QString portalUrl;           // portal single-sign-on base URL (…/login, …/auth)
    QString user;
    QString passwordFile;        // empty: prompt (or read one line from stdin)
    QString proxy;               // none, system, or HOST:PORT
    QString proxyUser;
    QString proxyPasswordFile;
    QString caFile;
    QString buildsDir;
    int transferTimeoutSec = 60;
    int buildTimeoutSec = 1800;
    bool json = false;
};

// Parses argv; on a usage error writes it to stderr and returns false.
bool parseOptions(const QStringList& arguments, Options& options, QString& error);

// The password, from the password file, or else asked for on the terminal
// without echo (or read as one line when stdin is not a terminal).
bool readPassword(const QString& passwordFile, const QString& prompt, QString& password);

#endif // ZEL_OPTIONS_H
