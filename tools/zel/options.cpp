#include "options.h"

#include "exitstatus.h"
#include "terminal.h"

#include <zelconstants.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

namespace {

struct CommandInfo
{
    QString name;
    QString argument;     // the one positional argument, or empty
    QString summary;
    QString examples;
};

const QList<CommandInfo>& commands()
{
    static const QList<CommandInfo> list = {
        { QStringLiteral("targets"), QString(), QStringLiteral("list the build service's targets"),
          QStringLiteral("  zel targets --service https://build.example.com --user alice\n") },
        { QStringLiteral("build"), QStringLiteral("DIR"),
          QStringLiteral("pack DIR, upload it, follow the build, download the result"),
          QStringLiteral("  zel build ~/src/hello --target linux --builds ~/builds\n"
                         "  zel build . --exclude '*.log' --exclude third_party --json-events\n") },
        { QStringLiteral("check"), QString(),
          QStringLiteral("probe, proxy, TLS and sign-in, each passed or failed"),
          QStringLiteral("  zel check --proxy proxy.example.com:3128 --proxy-user alice\n") },
        { QStringLiteral("status"), QStringLiteral("ID"),
          QStringLiteral("show the state and log of an earlier build"),
          QStringLiteral("  zel status 3f2a…\n") },
        { QStringLiteral("download"), QStringLiteral("ID"),
          QStringLiteral("download the result of an earlier, finished build"),
          QStringLiteral("  zel download 3f2a… --builds ~/builds --force\n") },
        { QStringLiteral("config"), QString(),
          QStringLiteral("show each setting and where its value came from"),
          QStringLiteral("  ZEL_SERVICE=https://build.example.com zel config\n") },
    };
    return list;
}

const CommandInfo* commandNamed(const QString& name)
{
    for (const CommandInfo& info : commands()) {
        if (info.name == name)
            return &info;
    }
    return nullptr;
}

QString withoutTrailingSlashes(QString url)
{
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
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
    const bool quiet = Terminal::hideInput();
    QFile in;
    in.open(stdin, QIODevice::ReadOnly);
    const QString line = firstLineOf(in);
    Terminal::restoreInput();
    if (quiet)
        fputs("\n", stderr);
    return line;
}

QString configFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::ConfigLocation)
        + QStringLiteral("/zel.conf");
}

// One configurable setting: its option, environment variable and key in zel.conf.
struct Setting
{
    QString name;
    const char* environment;
};

const QList<Setting>& settings()
{
    static const QList<Setting> list = {
        { QStringLiteral("service"), "ZEL_SERVICE" },
        { QStringLiteral("portal"), "ZEL_PORTAL" },
        { QStringLiteral("user"), "ZEL_USER" },
        { QStringLiteral("password-file"), "ZEL_PASSWORD_FILE" },
        { QStringLiteral("proxy"), "ZEL_PROXY" },
        { QStringLiteral("proxy-user"), "ZEL_PROXY_USER" },
        { QStringLiteral("proxy-password-file"), "ZEL_PROXY_PASSWORD_FILE" },
        { QStringLiteral("ca-file"), "ZEL_CA_FILE" },
        { QStringLiteral("builds"), "ZEL_BUILDS" },
    };
    return list;
}

// The value of one setting from the first place that names it, with that place.
QString resolve(const QCommandLineParser& parser, const QSettings& file, const Setting& setting,
                const QString& fallback, QString& source)
{
    if (parser.isSet(setting.name)) {
        source = QStringLiteral("--") + setting.name;
        return parser.value(setting.name);
    }
    if (!qEnvironmentVariableIsEmpty(setting.environment)) {
        source = QLatin1String(setting.environment);
        return qEnvironmentVariable(setting.environment);
    }
    if (file.contains(setting.name)) {
        source = file.fileName();
        // The INI reader splits a value at commas into a list.
        const QVariant value = file.value(setting.name);
        return value.userType() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                          : value.toString();
    }
    source = fallback.isEmpty() ? QStringLiteral("not set") : QStringLiteral("default");
    return fallback;
}

bool readSeconds(const QCommandLineParser& parser, const QString& name, int minimum, int& seconds,
                 QString& error)
{
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < minimum) {
        error = QStringLiteral("--%1 wants a whole number of seconds, at least %2, not '%3'")
                    .arg(name)
                    .arg(minimum)
                    .arg(parser.value(name));
        return false;
    }
    seconds = value;
    return true;
}

QString generalDescription()
{
    QString text = QStringLiteral("Remote builds from the command line, through the zelapi library.\n\n"
                                  "Commands (zel COMMAND --help for each):\n");
    for (const CommandInfo& info : commands())
        text += QStringLiteral("  %1 %2\n").arg(QString(info.name + QLatin1Char(' ') + info.argument), -14).arg(info.summary);
    text += QStringLiteral(
        "\nSettings come from the options, else the environment (ZEL_SERVICE, ZEL_PORTAL,\n"
        "ZEL_USER, ZEL_PASSWORD_FILE, ...), else %1 (key=value lines named as\n"
        "the options, e.g. service=https://build.example.com), else the defaults.")
                .arg(configFilePath());
    return text;
}

QString commandDescription(const CommandInfo& info)
{
    return QStringLiteral("zel %1 %2: %3.\n\nExamples:\n%4")
        .arg(info.name, info.argument, info.summary, info.examples);
}

void printHelp(QCommandLineParser& parser, const CommandInfo* command)
{
    parser.clearPositionalArguments();
    if (command) {
        parser.setApplicationDescription(commandDescription(*command));
        parser.addPositionalArgument(command->name, command->summary);
        if (!command->argument.isEmpty())
            parser.addPositionalArgument(command->argument.toLower(), command->argument);
    } else {
        parser.setApplicationDescription(generalDescription());
        parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("what to do (see above)"));
    }
    QTextStream(stdout) << parser.helpText() << '\n' << exitStatusTable();
}

QString defaultBuildsDir()
{
    return QStringLiteral("builds");
}

} // namespace

ParseResult parseOptions(const QStringList& arguments, Options& options, QString& error)
{
    QCommandLineParser parser;
    const QCommandLineOption help({ QStringLiteral("h"), QStringLiteral("help") },
                                  QStringLiteral("Show this help (zel COMMAND --help for a command)."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Show the version."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOptions({
        { QStringLiteral("target"), QStringLiteral("build: target os key (default: the first offered)."),
          QStringLiteral("key") },
        { QStringLiteral("service"), QStringLiteral("Build service URL (default: %1).")
                                         .arg(QLatin1String(ZelNameSpace::Constants::SERVER_URL)),
          QStringLiteral("url") },
        { QStringLiteral("portal"), QStringLiteral("Portal single-sign-on URL (default: the service URL + /sso)."),
          QStringLiteral("url") },
        { QStringLiteral("user"), QStringLiteral("User name (required)."), QStringLiteral("name") },
        { QStringLiteral("password-file"),
          QStringLiteral("File whose first line is the password (default: asked for)."),
          QStringLiteral("file") },
        { QStringLiteral("proxy"), QStringLiteral("none, system, or HOST:PORT (default: none)."),
          QStringLiteral("proxy") },
        { QStringLiteral("proxy-user"), QStringLiteral("Proxy user name."), QStringLiteral("name") },
        { QStringLiteral("proxy-password-file"), QStringLiteral("File holding the proxy password."),
          QStringLiteral("file") },
        { QStringLiteral("ca-file"), QStringLiteral("Extra trusted CA certificates (PEM)."),
          QStringLiteral("file") },
        { QStringLiteral("builds"), QStringLiteral("Folder for downloaded results (default: builds)."),
          QStringLiteral("dir") },
        { QStringLiteral("exclude"),
          QStringLiteral("build: leave out files or folders matching this pattern (repeatable; "
                         ".git and build folders are always left out)."),
          QStringLiteral("pattern") },
        { QStringLiteral("timeout"),
          QStringLiteral("Seconds without network progress before a transfer is given up (default: 60)."),
          QStringLiteral("sec"), QStringLiteral("60") },
        { QStringLiteral("build-timeout"),
          QStringLiteral("build: seconds to wait for the build (default: 1800)."), QStringLiteral("sec"),
          QStringLiteral("1800") },
        { QStringLiteral("force"), QStringLiteral("Overwrite a downloaded file of the same name "
                                                  "(default: add \" (2)\" before the extension).") },
        { QStringLiteral("strict"), QStringLiteral("build, download: an empty result is a failure.") },
        { QStringLiteral("json"), QStringLiteral("Print one JSON object with the outcome at the end.") },
        { QStringLiteral("json-events"),
          QStringLiteral("Print one JSON object a line as the session goes (step, progress, log, result).") },
    });
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return ParseResult::UsageError;
    }
    const QStringList positional = parser.positionalArguments();
    const CommandInfo* command = commandNamed(positional.value(0));
    if (parser.isSet(help)) {
        printHelp(parser, command);
        return ParseResult::Exit;
    }
    if (parser.isSet(version)) {
        QTextStream(stdout) << "zel " << QCoreApplication::applicationVersion() << '\n';
        return ParseResult::Exit;
    }
    if (positional.isEmpty()) {
        error = QStringLiteral("no command given (targets, build, check, status, download or config)");
        return ParseResult::UsageError;
    }
    if (!command) {
        error = QStringLiteral("unknown command '%1' (targets, build, check, status, download or config)")
                    .arg(positional.first());
        return ParseResult::UsageError;
    }
    const int wanted = command->argument.isEmpty() ? 1 : 2;
    if (positional.size() < wanted) {
        error = QStringLiteral("%1 needs %2").arg(command->name, command->argument);
        return ParseResult::UsageError;
    }
    if (positional.size() > wanted) {
        error = QStringLiteral("%1 takes %2, not '%3'")
                    .arg(command->name,
                         command->argument.isEmpty() ? QStringLiteral("no argument") : command->argument,
                         positional.mid(wanted).join(QLatin1Char(' ')));
        return ParseResult::UsageError;
    }
    options.command = command->name;
    if (command->argument == QLatin1String("DIR"))
        options.projectDir = positional.at(1);
    else if (command->argument == QLatin1String("ID"))
        options.projectId = positional.at(1);

    options.configFile = configFilePath();
    const QSettings file(options.configFile, QSettings::IniFormat);
    QMap<QString, QString> values;
    for (const Setting& setting : settings()) {
        QString fallback;
        if (setting.name == QLatin1String("service"))
            fallback = QLatin1String(ZelNameSpace::Constants::SERVER_URL);
        else if (setting.name == QLatin1String("proxy"))
            fallback = QStringLiteral("none");
        else if (setting.name == QLatin1String("builds"))
            fallback = defaultBuildsDir();
        else if (setting.name == QLatin1String("portal"))
            fallback = withoutTrailingSlashes(values.value(QStringLiteral("service"))) + QStringLiteral("/sso");
        QString source;
        values.insert(setting.name, resolve(parser, file, setting, fallback, source));
        options.sources.insert(setting.name, source);
    }
    options.serviceUrl = withoutTrailingSlashes(values.value(QStringLiteral("service")));
    options.portalUrl = withoutTrailingSlashes(values.value(QStringLiteral("portal")));
    options.user = values.value(QStringLiteral("user"));
    options.passwordFile = values.value(QStringLiteral("password-file"));
    options.proxy = values.value(QStringLiteral("proxy"));
    options.proxyUser = values.value(QStringLiteral("proxy-user"));
    options.proxyPasswordFile = values.value(QStringLiteral("proxy-password-file"));
    options.caFile = values.value(QStringLiteral("ca-file"));
    options.buildsDir = values.value(QStringLiteral("builds"));
    options.targetKey = parser.value(QStringLiteral("target"));
    options.excludes = parser.values(QStringLiteral("exclude"));
    options.json = parser.isSet(QStringLiteral("json"));
    options.jsonEvents = parser.isSet(QStringLiteral("json-events"));
    options.force = parser.isSet(QStringLiteral("force"));
    options.strict = parser.isSet(QStringLiteral("strict"));
    if (!readSeconds(parser, QStringLiteral("timeout"), 0, options.transferTimeoutSec, error)
        || !readSeconds(parser, QStringLiteral("build-timeout"), 1, options.buildTimeoutSec, error))
        return ParseResult::UsageError;
    if (options.json && options.jsonEvents) {
        error = QStringLiteral("--json and --json-events exclude each other");
        return ParseResult::UsageError;
    }
    if (options.command != QLatin1String("config") && options.user.isEmpty()) {
        error = QStringLiteral("no user name: give --user, ZEL_USER or user= in %1").arg(options.configFile);
        return ParseResult::UsageError;
    }
    return ParseResult::Run;
}

QStringList configurationReport(const Options& options)
{
    QStringList lines;
    const QMap<QString, QString> values = {
        { QStringLiteral("service"), options.serviceUrl },
        { QStringLiteral("portal"), options.portalUrl },
        { QStringLiteral("user"), options.user },
        { QStringLiteral("password-file"), options.passwordFile },
        { QStringLiteral("proxy"), options.proxy },
        { QStringLiteral("proxy-user"), options.proxyUser },
        { QStringLiteral("proxy-password-file"), options.proxyPasswordFile },
        { QStringLiteral("ca-file"), options.caFile },
        { QStringLiteral("builds"), options.buildsDir },
    };
    for (const Setting& setting : settings()) {
        lines << QStringLiteral("%1 = %2 (%3)")
                     .arg(setting.name, values.value(setting.name), options.sources.value(setting.name));
    }
    lines << QStringLiteral("configuration file: %1%2")
                 .arg(options.configFile,
                      QFile::exists(options.configFile) ? QString() : QStringLiteral(" (absent)"));
    return lines;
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
