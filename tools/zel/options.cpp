#include "options.h"

#include "exitstatus.h"
#include "helptext.h"
#include "terminal.h"

#include <zelconstants.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextStream>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

namespace {

QString withoutTrailingSlashes(QString url)
{
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

// Drops the line end, \n or \r\n alike, but keeps spaces, which may belong to a password. A device
// with nothing to read gives an empty string.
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
    // With echo off the user's Enter does not show either, and the next message would land on the
    // prompt's line. The newline goes to stderr, as the prompt does, to keep stdout for output.
    if (quiet)
        fputs("\n", stderr);
    return line;
}

// On Linux this is ~/.config/zel.conf, unless XDG_CONFIG_HOME names another folder. The file need
// not exist.
QString configFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::ConfigLocation)
        + QStringLiteral("/zel.conf");
}

// One configurable setting: its option, environment variable and key in zel.conf.
struct Setting
{
    // The long option name without its dashes; it is also the key in the values, sources and
    // problems maps of Options.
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
        { QStringLiteral("timeout"), "ZEL_TIMEOUT" },
        { QStringLiteral("build-timeout"), "ZEL_BUILD_TIMEOUT" },
        { QStringLiteral("build-type"), "ZEL_BUILD_TYPE" },
    };
    return list;
}

bool isSetting(const QString& key)
{
    for (const Setting& setting : settings()) {
        if (setting.name == key)
            return true;
    }
    return false;
}

QStringList settingNames()
{
    QStringList names;
    for (const Setting& setting : settings())
        names << setting.name;
    return names;
}

// zel.conf: key=value lines named as the options; blank lines and lines
// starting with # or ; are comments. Anything else is kept as a warning.
struct ConfigFile
{
    QMap<QString, QString> values;
    // The one key that may come more than once.
    QStringList cmakeOptions;
    QStringList warnings;
};

const QString kCmakeOption = QStringLiteral("cmake-option");

ConfigFile readConfigFile(const QString& path)
{
    ConfigFile config;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return config;
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            config.warnings << QStringLiteral("%1 line %2 is no key=value line, left out: %3").arg(path).arg(number).arg(line);
            continue;
        }
        const QString key = line.left(equals).trimmed();
        QString value = line.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        if (key == kCmakeOption) {
            config.cmakeOptions << value;
            continue;
        }
        if (!isSetting(key)) {
            config.warnings << QStringLiteral("%1 line %2: unknown key '%3', left out (keys: %4)")
                                   .arg(path)
                                   .arg(number)
                                   .arg(key,
                                       (settingNames() << kCmakeOption).join(QStringLiteral(", ")));
            continue;
        }
        config.values.insert(key, value);
    }
    return config;
}

// The value of one setting from the first place that names it, with that place.
QString resolve(const QCommandLineParser& parser, const ConfigFile& file, const QString& path,
                const Setting& setting, const QString& fallback, QString& source)
{
    // The order is option, environment, file, default. An option given with an empty value still
    // wins, and an empty value in zel.conf still beats the default, but an empty environment
    // variable counts as unset.
    if (parser.isSet(setting.name)) {
        source = QStringLiteral("--") + setting.name;
        return parser.value(setting.name);
    }
    if (!qEnvironmentVariableIsEmpty(setting.environment)) {
        source = QLatin1String(setting.environment);
        return qEnvironmentVariable(setting.environment);
    }
    if (file.values.contains(setting.name)) {
        source = path;
        return file.values.value(setting.name);
    }
    source = fallback.isEmpty() ? QStringLiteral("not set") : QStringLiteral("default");
    return fallback;
}

// "--proxy", "ZEL_PROXY", or "proxy= in ~/.config/zel.conf": where to mend a value.
QString placeOf(const QString& name, const QString& source)
{
    // Tells the kinds of source apart by the text resolve wrote, so the two must change together.
    // What is neither option, variable nor default is taken for the path of zel.conf.
    if (source.startsWith(QLatin1String("--")) || source.startsWith(QLatin1String("ZEL_")))
        return source;
    if (source == QLatin1String("default"))
        return QStringLiteral("the default of --%1").arg(name);
    return QStringLiteral("%1= in %2").arg(name, source);
}

bool isCmakeName(const QString& name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_]{1,128}$"));
    return plain.match(name).hasMatch();
}

// The first of `cmakeOptions` that is no NAME=VALUE the service takes, with
// why; empty when all are.
QString cmakeOptionProblem(const QStringList& cmakeOptions, const QString& place)
{
    for (const QString& option : cmakeOptions) {
        const QString name = option.section(QLatin1Char('='), 0, 0);
        const QString value = option.section(QLatin1Char('='), 1);
        if (!option.contains(QLatin1Char('=')) || !isCmakeName(name)
            || value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r'))
            || value.contains(QChar(0)))
            return QStringLiteral(
                "%1 wants NAME=VALUE, the name letters, digits and _ only, the value one line, "
                "not '%2'")
                .arg(place, option);
    }
    return QString();
}

// Writes seconds only when the value passes, so a bad one leaves the earlier number in place. With
// a minimum of 1, "90" is stored as 90, while "0" and "10s" only set problem.
bool checkSeconds(const QString& value, int minimum, int& seconds, QString& problem)
{
    bool ok = false;
    const int number = value.toInt(&ok);
    if (!ok || number < minimum) {
        problem = QStringLiteral("wants a whole number of seconds, at least %1, not '%2'").arg(minimum).arg(value);
        return false;
    }
    seconds = number;
    return true;
}

// A base address zel can use: http or https, a host, a port in range, no
// query; false with what is wrong, in words that say what to write instead.
bool checkBaseUrl(const QString& text, QString& problem)
{
    if (text.isEmpty()) {
        problem = QStringLiteral("is empty; give an address such as https://build.example.com");
        return false;
    }
    // Tested on the text before QUrl sees it, because QUrl would read the localhost in
    // localhost:8080 as a scheme.
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://"));
    const QRegularExpressionMatch schemeMatch = scheme.match(text);
    if (!schemeMatch.hasMatch()) {
        problem = QStringLiteral("'%1' has no scheme; did you mean https://%1 ?").arg(text);
        return false;
    }
    const QString schemeName = schemeMatch.captured(1).toLower();
    if (schemeName != QLatin1String("https") && schemeName != QLatin1String("http")) {
        problem = QStringLiteral("'%1' is neither https:// nor http://").arg(text);
        return false;
    }
    static const QRegularExpression port(QStringLiteral("^[^/]*://(?:[^@/]*@)?(?:\\[[^\\]]*\\]|[^:/]*):([^/?#]*)"));
    const QRegularExpressionMatch portMatch = port.match(text);
    if (portMatch.hasMatch()) {
        bool ok = false;
        const int number = portMatch.captured(1).toInt(&ok);
        if (!ok || number < 1 || number > 65535) {
            problem = QStringLiteral("'%1': the port '%2' is not a number from 1 to 65535").arg(text, portMatch.captured(1));
            return false;
        }
    }
    // Strict mode reports characters that do not belong in an address, such as a space, where the
    // tolerant default would quietly encode them.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        problem = QStringLiteral("'%1' is no valid address (%2)").arg(text, url.errorString());
        return false;
    }
    if (url.host().isEmpty()) {
        problem = QStringLiteral("'%1' names no host").arg(text);
        return false;
    }
    if (!url.userInfo().isEmpty()) {
        problem = QStringLiteral("'%1' holds a user name or password; give them with --user and --password-file").arg(url.toString(QUrl::RemoveUserInfo));
        return false;
    }
    // Paths are appended to a base address as text, as /sso is in defaultOf; after a query or
    // fragment they would become part of it.
    if (url.hasQuery() || url.hasFragment()) {
        problem = QStringLiteral("'%1' holds a query or fragment; give the base address only").arg(url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment));
        return false;
    }
    return true;
}

void checkSetting(Options& options, const QString& name, const QString& value)
{
    QString problem;
    bool good = true;
    if (name == QLatin1String("service") || name == QLatin1String("portal")) {
        good = checkBaseUrl(value, problem);
    } else if (name == QLatin1String("proxy")) {
        QString host;
        quint16 port = 0;
        good = parseProxy(value, host, port, problem);
    } else if (name == QLatin1String("timeout")) {
        good = checkSeconds(value, 0, options.transferTimeoutSec, problem);
    } else if (name == QLatin1String("build-timeout")) {
        good = checkSeconds(value, 1, options.buildTimeoutSec, problem);
    } else if (name == QLatin1String("build-type") && !value.isEmpty()) {
        good = isCmakeName(value);
        if (!good)
            problem = QStringLiteral("wants letters, digits and _ only, not '%1'").arg(value);
    } else if (name == QLatin1String("user") && value.isEmpty()
        && options.command != QLatin1String("config") && !options.dryRun) {
        good = false;
        problem = QStringLiteral("no user name: give --user, ZEL_USER or user= in %1").arg(options.configFile);
        options.problems.insert(name, problem);
        return;
    }
    if (!good)
        options.problems.insert(name, placeOf(name, options.sources.value(name)) + QLatin1Char(' ') + problem);
}

QString defaultOf(const QString& name, const QMap<QString, QString>& values)
{
    if (name == QLatin1String("service"))
        return QLatin1String(ZelNameSpace::Constants::SERVER_URL);
    if (name == QLatin1String("proxy"))
        return QStringLiteral("none");
    if (name == QLatin1String("builds"))
        return QStringLiteral("builds");
    if (name == QLatin1String("portal"))
        return withoutTrailingSlashes(values.value(QStringLiteral("service"))) + QStringLiteral("/sso");
    if (name == QLatin1String("timeout"))
        return QStringLiteral("60");
    if (name == QLatin1String("build-timeout"))
        return QStringLiteral("1800");
    // With an empty default, resolve reports the source as "not set".
    return QString();
}

// The parser is fed from the same table as the help texts. An option takes a value only if its
// valueName is not empty; otherwise it is a switch.
void addOptions(QCommandLineParser& parser)
{
    for (const OptionHelp& option : optionHelp()) {
        QCommandLineOption added(option.names, option.description, option.valueName);
        parser.addOption(added);
    }
}

// A switch given to a command that does not take it. Settings pass: like
// their ZEL_* variables, they may be given to every command, and scripts do.
QString misplacedOption(const QCommandLineParser& parser, const QString& command)
{
    // The parser gives names as they were typed, short or long, so the table entry is looked up
    // first and its last name, the long one, is compared with the settings. The first misplaced
    // switch ends the search.
    for (const QString& name : parser.optionNames()) {
        const OptionHelp* option = optionNamed(name);
        if (option && !option->appliesTo(command) && !isSetting(option->names.last()))
            return QStringLiteral("%1%2 is no option of zel %3 (see zel help %3)")
                .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name, command);
    }
    return QString();
}

// The settings copied into Options as they are, by member.
const QList<QPair<QString Options::*, QString>>& textSettings()
{
    static const QList<QPair<QString Options::*, QString>> list = {
        { &Options::user, QStringLiteral("user") },
        { &Options::passwordFile, QStringLiteral("password-file") },
        { &Options::proxy, QStringLiteral("proxy") },
        { &Options::proxyUser, QStringLiteral("proxy-user") },
        { &Options::proxyPasswordFile, QStringLiteral("proxy-password-file") },
        { &Options::caFile, QStringLiteral("ca-file") },
        { &Options::buildsDir, QStringLiteral("builds") },
        { &Options::buildType, QStringLiteral("build-type") },
    };
    return list;
}

const QList<QPair<bool Options::*, QString>>& switches()
{
    static const QList<QPair<bool Options::*, QString>> list = {
        { &Options::force, QStringLiteral("force") },
        { &Options::strict, QStringLiteral("strict") },
        { &Options::dryRun, QStringLiteral("dry-run") },
        { &Options::clean, QStringLiteral("clean") },
        { &Options::follow, QStringLiteral("follow") },
        { &Options::quiet, QStringLiteral("quiet") },
        { &Options::verbose, QStringLiteral("verbose") },
        { &Options::idsOnly, QStringLiteral("ids") },
        { &Options::keysOnly, QStringLiteral("keys") },
    };
    return list;
}

// zel list's --limit and --state; what is wrong with them, or empty.
QString listFilterProblem(const QCommandLineParser& parser, Options& options)
{
    if (parser.isSet(QStringLiteral("limit"))) {
        const QString value = parser.value(QStringLiteral("limit"));
        bool ok = false;
        options.listLimit = value.toInt(&ok);
        if (!ok || options.listLimit < 1)
            return QStringLiteral("--limit wants a whole number of builds, at least 1, not '%1'")
                .arg(value);
    }
    options.listStates = parser.values(QStringLiteral("state"));
    for (const QString& state : options.listStates) {
        if (!buildStateNames().contains(state))
            return QStringLiteral("--state wants one of %1, not '%2'")
                .arg(buildStateNames().join(QStringLiteral(", ")), state);
    }
    return QString();
}

void printText(const QString& text)
{
    QTextStream(stdout) << text;
}

} // namespace

const QStringList& buildStateNames()
{
    static const QStringList names = { QStringLiteral("queued"), QStringLiteral("building"),
        QStringLiteral("finished"), QStringLiteral("failed"), QStringLiteral("cancelled") };
    return names;
}

// For none and system this returns true and leaves host and port untouched, so a caller must tell
// those two words apart itself. On failure both may already be overwritten.
bool parseProxy(const QString& proxy, QString& host, quint16& port, QString& problem)
{
    if (proxy == QLatin1String("none") || proxy == QLatin1String("system"))
        return true;
    const int colon = proxy.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    port = proxy.mid(colon + 1).toUShort(&portOk);
    host = proxy.left(colon);
    if (colon <= 0 || !portOk || port == 0 || host.contains(QLatin1Char('/'))) {
        problem = QStringLiteral("wants none, system or HOST:PORT, not '%1'").arg(proxy);
        return false;
    }
    return true;
}

ParseResult parseOptions(const QStringList& arguments, Options& options, QString& error)
{
    // Known before anything can fail, so that a usage error comes as JSON too.
    options.json = arguments.contains(QStringLiteral("--json"));
    options.jsonEvents = arguments.contains(QStringLiteral("--json-events"));
    QCommandLineParser parser;
    addOptions(parser);
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return ParseResult::UsageError;
    }
    QStringList positional = parser.positionalArguments();
    const bool helpCommand = positional.value(0) == QLatin1String("help");
    if (helpCommand)
        positional.removeFirst();
    const CommandHelp* command = commandNamed(positional.value(0));
    if (parser.isSet(QStringLiteral("write-man-page"))) {
        QFile page(parser.value(QStringLiteral("write-man-page")));
        if (!page.open(QIODevice::WriteOnly | QIODevice::Truncate) || page.write(manPage().toUtf8()) < 0) {
            error = QStringLiteral("cannot write %1").arg(page.fileName());
            return ParseResult::UsageError;
        }
        return ParseResult::Exit;
    }
    if (helpCommand || parser.isSet(QStringLiteral("help"))) {
        // zel help help: the help there is.
        if (!positional.isEmpty() && !command && positional.first() != QLatin1String("help")) {
            error = QStringLiteral("unknown command '%1' (%2)").arg(positional.first(), commandNames().join(QStringLiteral(", ")));
            return ParseResult::UsageError;
        }
        printText(command ? commandHelpText(*command) : generalHelpText(configFilePath()));
        return ParseResult::Exit;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        QTextStream(stdout) << "zel " << QCoreApplication::applicationVersion() << '\n';
        return ParseResult::Exit;
    }
    if (positional.isEmpty()) {
        error = QStringLiteral("no command given (%1)").arg(commandNames().join(QStringLiteral(", ")));
        return ParseResult::UsageError;
    }
    if (!command) {
        error = QStringLiteral("unknown command '%1' (%2)").arg(positional.first(), commandNames().join(QStringLiteral(", ")));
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
    error = misplacedOption(parser, command->name);
    if (!error.isEmpty())
        return ParseResult::UsageError;
    options.command = command->name;
    if (command->argument == QLatin1String("DIR"))
        options.projectDir = positional.at(1);
    else if (command->argument == QLatin1String("ID"))
        options.projectId = positional.at(1);

    options.configFile = configFilePath();
    const ConfigFile file = readConfigFile(options.configFile);
    options.warnings = file.warnings;
    QMap<QString, QString> values;
    for (const Setting& setting : settings()) {
        QString source;
        values.insert(setting.name, resolve(parser, file, options.configFile, setting,
                                            defaultOf(setting.name, values), source));
        options.sources.insert(setting.name, source);
    }
    options.values = values;
    options.serviceUrl = withoutTrailingSlashes(values.value(QStringLiteral("service")));
    options.portalUrl = withoutTrailingSlashes(values.value(QStringLiteral("portal")));
    for (const auto& text : textSettings())
        options.*text.first = values.value(text.second);
    options.targetKey = parser.value(QStringLiteral("target"));
    options.excludes = parser.values(QStringLiteral("exclude"));
    const bool optionsGiven = parser.isSet(kCmakeOption);
    options.cmakeOptions = optionsGiven ? parser.values(kCmakeOption) : file.cmakeOptions;
    for (const auto& given : switches())
        options.*given.first = parser.isSet(given.second);
    error = listFilterProblem(parser, options);
    if (!error.isEmpty())
        return ParseResult::UsageError;
    for (const Setting& setting : settings())
        checkSetting(options, setting.name, values.value(setting.name));
    if (options.json && options.jsonEvents) {
        error = QStringLiteral("--json and --json-events exclude each other");
        return ParseResult::UsageError;
    }
    if (options.quiet && options.verbose) {
        error = QStringLiteral("--quiet and --verbose exclude each other");
        return ParseResult::UsageError;
    }
    error = cmakeOptionProblem(options.cmakeOptions,
        optionsGiven ? QStringLiteral("--cmake-option")
                     : QStringLiteral("cmake-option= in %1").arg(options.configFile));
    if (!error.isEmpty())
        return ParseResult::UsageError;
    if (options.command != QLatin1String("config") && !options.problems.isEmpty()) {
        // The service first: a wrong address explains most of what follows.
        for (const Setting& setting : settings()) {
            if (options.problems.contains(setting.name)) {
                error = options.problems.value(setting.name);
                return ParseResult::UsageError;
            }
        }
    }
    return ParseResult::Run;
}

QList<SettingReport> configurationReport(const Options& options)
{
    QList<SettingReport> report;
    for (const Setting& setting : settings()) {
        QString value = options.values.value(setting.name);
        // Trimmed like serviceUrl and portalUrl, so that the report shows the addresses in the
        // form zel uses.
        if (setting.name == QLatin1String("service") || setting.name == QLatin1String("portal"))
            value = withoutTrailingSlashes(value);
        report.append({ setting.name, value, options.sources.value(setting.name), options.problems.value(setting.name) });
    }
    return report;
}

// Without a file name the password comes from standard input, and an empty line there counts as
// failure. With one, the result is false only if the file cannot be opened.
bool readPassword(const QString& passwordFile, const QString& prompt, QString& password)
{
    if (passwordFile.isEmpty()) {
        // Piped input gets no prompt, since nobody is there to read it.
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
