#include "options.h"

#include <zelconstants.h>

#include <QCommandLineParser>
#include <QFile>
#include <QTextStream>

#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

QString defaultPortalUrl()
{
    // The login URL constant ends with "/login?"; the tool works from its base.
    QString url = QLatin1String(ZelNameSpace::Constants::SSO_LOGIN_URL);
    if (url.endsWith(QLatin1String("/login?")))
        url.chop(int(qstrlen("/login?")));
    return url;
}

QString firstLineOf(QIODevice& device)
{
    QString line = QString::fromUtf8(device.readLine());
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    return line;
}

QString readLineWithoutEcho()
{
    termios saved {};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    QFile in;
    in.open(stdin, QIODevice::ReadOnly);
    const QString line = firstLineOf(in);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        fputs("\n", stderr);
    }
    return line;
}

} // namespace

bool parseOptions(const QStringList& arguments, Options& options, QString& error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Remote builds from the command line.\n"
        "  zel targets             list the build service's targets\n"
        "  zel build DIR           pack, upload and build DIR, download the result\n"
        "  zel check               probe, proxy, TLS and sign-in, each passed or failed"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("targets, build or check"));
    parser.addPositionalArgument(QStringLiteral("dir"), QStringLiteral("project folder (build)"));
    const QCommandLineOption target(QStringLiteral("target"), QStringLiteral("Target os key."),
                                    QStringLiteral("key"));
    const QCommandLineOption service(QStringLiteral("service"), QStringLiteral("Build service URL."),
                                     QStringLiteral("url"),
                                     QLatin1String(ZelNameSpace::Constants::SERVER_URL));
    const QCommandLineOption portal(QStringLiteral("portal"),
                                    QStringLiteral("Portal single-sign-on URL."),
                                    QStringLiteral("url"), defaultPortalUrl());
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("User name."),
                                  QStringLiteral("name"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"),
                                          QStringLiteral("File whose first line is the password "
                                                         "(otherwise it is asked for)."),
                                          QStringLiteral("file"));
    const QCommandLineOption proxy(QStringLiteral("proxy"),
                                   QStringLiteral("none, system, or HOST:PORT."),
                                   QStringLiteral("proxy"), QStringLiteral("none"));
    const QCommandLineOption proxyUser(QStringLiteral("proxy-user"),
                                       QStringLiteral("Proxy user name."), QStringLiteral("name"));
    const QCommandLineOption proxyPasswordFile(QStringLiteral("proxy-password-file"),
                                               QStringLiteral("File holding the proxy password."),
                                               QStringLiteral("file"));
    const QCommandLineOption caFile(QStringLiteral("ca-file"),
                                    QStringLiteral("Extra trusted CA certificates (PEM)."),
                                    QStringLiteral("file"));
    const QCommandLineOption builds(QStringLiteral("builds"),
                                    QStringLiteral("Folder for downloaded binaries."),
                                    QStringLiteral("dir"), QStringLiteral("builds"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Seconds without network progress before a "
                                                    "transfer is given up."),
                                     QStringLiteral("sec"), QStringLiteral("60"));
    const QCommandLineOption buildTimeout(QStringLiteral("build-timeout"),
                                          QStringLiteral("Seconds to wait for a build."),
                                          QStringLiteral("sec"), QStringLiteral("1800"));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Machine-readable output."));
    parser.addOptions({ target, service, portal, user, passwordFile, proxy, proxyUser,
                        proxyPasswordFile, caFile, builds, timeout, buildTimeout, json });
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return false;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        QTextStream(stdout) << parser.helpText();
        ::exit(0);
    }
    const QStringList positional = parser.positionalArguments();
    options.command = positional.value(0);
    options.projectDir = positional.value(1);
    options.targetKey = parser.value(target);
    options.serviceUrl = parser.value(service);
    options.portalUrl = parser.value(portal);
    options.user = parser.value(user);
    options.passwordFile = parser.value(passwordFile);
    options.proxy = parser.value(proxy);
    options.proxyUser = parser.value(proxyUser);
    options.proxyPasswordFile = parser.value(proxyPasswordFile);
    options.caFile = parser.value(caFile);
    options.buildsDir = parser.value(builds);
    options.transferTimeoutSec = parser.value(timeout).toInt();
    options.buildTimeoutSec = parser.value(buildTimeout).toInt();
    options.json = parser.isSet(json);

    const QStringList commands = { QStringLiteral("targets"), QStringLiteral("build"),
                                   QStringLiteral("check") };
    if (!commands.contains(options.command)) {
        error = QStringLiteral("unknown command '%1' (targets, build or check)").arg(options.command);
        return false;
    }
    if (options.command == QLatin1String("build") && options.projectDir.isEmpty()) {
        error = QStringLiteral("build needs a project folder");
        return false;
    }
    if (options.user.isEmpty()) {
        error = QStringLiteral("--user is required");
        return false;
    }
    return true;
}

bool readPassword(const QString& passwordFile, const QString& prompt, QString& password)
{
    if (passwordFile.isEmpty()) {
        if (isatty(STDIN_FILENO))
            fputs(qPrintable(prompt), stderr);
        password = readLineWithoutEcho();
        return !password.isEmpty();
    }
    QFile file(passwordFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    password = firstLineOf(file);
    return true;
}
