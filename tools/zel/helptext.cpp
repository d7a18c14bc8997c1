#include "helptext.h"

#include "buildid.h"
#include "exitstatus.h"
#include "options.h"

#include <zelconstants.h>

#include <QCoreApplication>
#include <QDate>
#include <QRegularExpression>

namespace {

// An option counts as a setting when its list equals this one, order included. --builds and
// --build-timeout have shorter lists and so appear among the own options of their commands.
// optionHelp() reads this list on its first call, so it must not be called from the static
// initialiser of another file, which may run before this one.
const QStringList kSettingCommands = { QStringLiteral("targets"), QStringLiteral("build"), QStringLiteral("check"),
                                       QStringLiteral("status"), QStringLiteral("download"), QStringLiteral("list"),
                                       QStringLiteral("cancel"), QStringLiteral("config") };

// The column where descriptions begin. A label of up to 28 characters, its two leading spaces
// included, is padded to it and keeps a gap of at least two; a longer one gets a line to itself.
// "--proxy-password-file FILE" comes to exactly 28.
const int kOptionColumn = 30;

QString buildIdSentence()
{
    return QStringLiteral("ID is a build's id as zel build printed it and zel list shows it, or its first %1 "
                          "characters or more, as long as they start no other id of your builds.")
        .arg(kShortestBuildIdPrefix);
}

// A name of one letter gets one dash, a longer one two: h and help give "-h, --help". The value
// name follows once, after the last form.
QString optionLabel(const OptionHelp& option)
{
    QStringList forms;
    for (const QString& name : option.names)
        forms << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    QString label = forms.join(QStringLiteral(", "));
    if (!option.valueName.isEmpty())
        label += QLatin1Char(' ') + option.valueName;
    return label;
}

// The description wrapped to the terminal's customary 80 columns, indented
// below its option.
QString wrapped(const QString& text, int indent, int width = 80)
{
    // The first line gets no indent, because the caller has already filled that space with the
    // label. Later lines get theirs together with the line feed before them.
    QString result;
    QString line;
    // Runs of spaces shrink to one. A line feed would stay inside its word and upset the count, so
    // the texts passed in hold none.
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The 1 is the space before the word. At indent 30 and width 80, a line of 44 characters
        // still takes a word of 5 (30 + 44 + 1 + 5 = 80), but not one of 6. The test for an empty
        // line lets an overlong word stand alone without a blank line before it.
        if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
            result += line + QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    return result + line;
}

// Each option falls into exactly one group, so the three sections of a command's help neither
// repeat an option nor drop one that applies and is not hidden.
enum class Group { Own, Settings, Common };

Group groupOf(const OptionHelp& option)
{
    // An empty list stands for every command.
    if (option.commands.isEmpty())
        return Group::Common;
    return option.commands == kSettingCommands ? Group::Settings : Group::Own;
}

// Gives an empty text when no option qualifies, and commandHelpText() then leaves out the heading:
// zel list, for one, has no options of its own.
QString optionLines(const QString& command, Group group)
{
    QString text;
    for (const OptionHelp& option : optionHelp()) {
        // A hidden option is left out of the help, but optionNamed() still finds it.
        if (option.hidden || !option.appliesTo(command) || groupOf(option) != group)
            continue;
        const QString label = QStringLiteral("  ") + optionLabel(option);
        text += label.size() < kOptionColumn - 1 ? label.leftJustified(kOptionColumn)
                                                 : label + QLatin1Char('\n') + QString(kOptionColumn, QLatin1Char(' '));
        text += wrapped(option.description, kOptionColumn) + QLatin1Char('\n');
    }
    return text;
}

QString synopsisOf(const CommandHelp& command)
{
    // The argument brings its own space, so a command without one leaves no blank at the end: "zel
    // build [options] DIR", but "zel list [options]".
    return QStringLiteral("zel %1 [options]%2")
        .arg(command.name, command.argument.isEmpty() ? QString() : QLatin1Char(' ') + command.argument);
}

// `configFile`: the file this zel reads, or empty where no user is known (the manual page).
QString settingsParagraph(const QString& configFile)
{
    return QStringLiteral(
               "Settings (service, portal, user, password-file, proxy, proxy-user, proxy-password-file,\n"
               "ca-file, builds, timeout, build-timeout) come from the option, else the environment\n"
               "(ZEL_SERVICE, ZEL_PORTAL, ZEL_USER, ..., ZEL_TIMEOUT, ZEL_BUILD_TIMEOUT), else\n"
               "the configuration file $XDG_CONFIG_HOME/zel.conf (~/.config/zel.conf when\n"
               "XDG_CONFIG_HOME is unset; key=value lines named as the options, e.g.\n"
               "service=https://build.example.com), else the defaults. zel config shows them.\n"
               "%1"
               "Colour marks failures on a terminal; NO_COLOR or TERM=dumb turn it off.\n")
        .arg(configFile.isEmpty() ? QString() : QStringLiteral("Here that file is %1.\n").arg(configFile));
}

// roff needs its own escapes: backslashes, hyphens that are minus signs,
// and a dot or quote at the start of a line.
QString roff(const QString& text)
{
    QString escaped = text;
    // Backslashes go first, because the later steps add some of their own. In the other order
    // "a-b" would become "a\-b" and then "a\e-b", which prints a backslash.
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\e"));
    escaped.replace(QLatin1Char('-'), QStringLiteral("\\-"));
    // The multiline option lets ^ match after each line feed; without it only the first line of an
    // example or paragraph would be covered.
    static const QRegularExpression lineStart(QStringLiteral("^([.'])"), QRegularExpression::MultilineOption);
    // \& prints nothing but takes the first place in the line, so roff does not read ".log" as a
    // request. \1 puts the matched character back.
    escaped.replace(lineStart, QStringLiteral("\\&\\1"));
    return escaped;
}

// Picks options by the same tests as optionLines(), so a change to one belongs in the other. No
// wrapping is done here, since roff fills the lines itself.
QString manOptions(const QString& command, Group group)
{
    QString text;
    for (const OptionHelp& option : optionHelp()) {
        if (option.hidden || !option.appliesTo(command) || groupOf(option) != group)
            continue;
        // .TP takes the line after it as the label and what follows as the indented text. Only the
        // inserted texts go through roff(); escaping the whole would disarm the requests too.
        text += QStringLiteral(".TP\n.B %1\n%2\n").arg(roff(optionLabel(option)), roff(option.description));
    }
    return text;
}

} // namespace

const QList<CommandHelp>& commandHelp()
{
    static const QList<CommandHelp> list = {
        { QStringLiteral("targets"), QString(), QStringLiteral("list the build service's targets"), QString(),
          QStringLiteral("zel targets --service https://build.example.com --user alice\n") },
        { QStringLiteral("build"), QStringLiteral("DIR"),
          QStringLiteral("pack DIR, upload it, follow the build, download the result"),
          QStringLiteral("Every file of DIR is packed, hidden ones too, but not .git, no build folder (one "
                         "holding CMakeCache.txt), nothing matching --exclude and not the builds folder. "
                         "--dry-run lists what would be packed, with sizes, and sends nothing. The build "
                         "runs in the project's workspace at the service (its key is kept in DIR/.zel, which "
                         "is never packed): only the files changed since the last build are sent, and the "
                         "service rebuilds in the build folder it kept; --clean sends the whole project into "
                         "fresh folders instead. The build's id is printed as soon as the service has it: "
                         "zel status ID --follow picks the build up again, zel list finds it later."),
          QStringLiteral("zel build ~/src/hello --target linux --builds ~/builds\n"
                         "zel build . --exclude '*.log' --exclude third_party --dry-run\n"
                         "zel build . --clean\n"
                         "zel build . --json-events\n") },
        { QStringLiteral("check"), QString(),
          QStringLiteral("probe, proxy, TLS and sign-in, each passed or failed with the reason"),
          QStringLiteral("The proxy is tried as zel's requests would use it: Qt reaches loopback addresses "
                         "and localhost directly whatever the proxy setting, so for a service and portal "
                         "there the proxy passes as not used."),
          QStringLiteral("zel check --proxy proxy.example.com:3128 --proxy-user alice\n") },
        { QStringLiteral("status"), QStringLiteral("ID"),
          QStringLiteral("show the state and log of a build"),
          QStringLiteral("With --follow zel stays with a build that is still running, shows its log as it "
                         "grows and ends when the build ends, as zel build does. ")
              + buildIdSentence(),
          QStringLiteral("zel status 3f2a…\nzel status 3f2a… --follow\n") },
        { QStringLiteral("download"), QStringLiteral("ID"),
          QStringLiteral("download the result of a finished build"), buildIdSentence(),
          QStringLiteral("zel download 3f2a… --builds ~/builds --force\n") },
        { QStringLiteral("list"), QString(), QStringLiteral("list your builds at the service, newest first"),
          QStringLiteral("The service lists the signed-in user's own builds only, until it removes them. The "
                         "ids are shown whole, so that each can be copied as it is; status, download and cancel "
                         "also take their first %1 characters or more, as long as they start no other id.")
              .arg(kShortestBuildIdPrefix),
          QStringLiteral("zel list\nzel list --state failed --state cancelled --limit 5\nzel list --ids\n"
                         "zel list --json\n") },
        { QStringLiteral("cancel"), QStringLiteral("ID"), QStringLiteral("stop a waiting or running build"),
          QStringLiteral("The service stops the build and every process it started; the build then ends "
                         "cancelled. A build that has already ended is left as it is. ")
              + buildIdSentence(),
          QStringLiteral("zel cancel 3f2a…\n") },
        { QStringLiteral("config"), QString(),
          QStringLiteral("show each setting, its value and where the value came from"),
          QStringLiteral("A value zel cannot use is marked, with the reason; the status is then 2."),
          QStringLiteral("ZEL_SERVICE=https://build.example.com zel config\n") },
    };
    return list;
}

const QList<OptionHelp>& optionHelp()
{
    const QString serviceDefault = QLatin1String(ZelNameSpace::Constants::SERVER_URL);
    static const QList<OptionHelp> list = {
        { { QStringLiteral("h"), QStringLiteral("help") }, QString(),
            QStringLiteral("Show this help."), {} },
        { { QStringLiteral("version") }, QString(), QStringLiteral("Show the version."), {} },
        { { QStringLiteral("q"), QStringLiteral("quiet") }, QString(),
            QStringLiteral(
                "Only the command's result on standard output: the saved paths (build, "
                "download), the build's state (status, cancel), the table or listing (targets, "
                "list, check, config, --dry-run); no progress, no log. Errors and warnings still "
                "go to standard error."),
            {} },
        { { QStringLiteral("v"), QStringLiteral("verbose") }, QString(),
            QStringLiteral("Also the addresses, targets and files zel uses."), {} },
        { { QStringLiteral("json") }, QString(),
            QStringLiteral("Print one JSON object with the outcome at the end (warnings in its "
                           "\"warnings\" list) in place of the human output; standard error "
                           "then holds only the error that ends the command."),
            {} },
        { { QStringLiteral("json-events") }, QString(),
            QStringLiteral(
                "Print one JSON object a line as the session goes (step, progress, started, log, "
                "status, warning, error, result) in place of the human output; the error event "
                "holds the text that ends the command, as standard error does."),
            {} },
        { { QStringLiteral("service") }, QStringLiteral("URL"),
            QStringLiteral("Build service address (default: %1).").arg(serviceDefault),
            kSettingCommands },
        { { QStringLiteral("portal") }, QStringLiteral("URL"),
            QStringLiteral("Portal single-sign-on address (default: the service address + /sso)."),
            kSettingCommands },
        { { QStringLiteral("user") }, QStringLiteral("NAME"),
            QStringLiteral("User name (required)."), kSettingCommands },
        { { QStringLiteral("password-file") }, QStringLiteral("FILE"),
            QStringLiteral("File whose first line is the password (default: asked for; never on "
                           "the command line)."),
            kSettingCommands },
        { { QStringLiteral("proxy") }, QStringLiteral("PROXY"),
            QStringLiteral("none, system, or HOST:PORT (default: none)."), kSettingCommands },
        { { QStringLiteral("proxy-user") }, QStringLiteral("NAME"),
            QStringLiteral(
                "Proxy user name; the password comes from --proxy-password-file or is asked for."),
            kSettingCommands },
        { { QStringLiteral("proxy-password-file") }, QStringLiteral("FILE"),
            QStringLiteral("File whose first line is the proxy password."), kSettingCommands },
        { { QStringLiteral("ca-file") }, QStringLiteral("FILE"),
            QStringLiteral("Extra trusted CA certificates (PEM)."), kSettingCommands },
        { { QStringLiteral("timeout") }, QStringLiteral("SEC"),
            QStringLiteral(
                "Seconds without network progress before a transfer, or a service that stopped "
                "answering, is given up; 0 sets no limit: a stalled transfer is waited for and a "
                "service that stopped answering is asked again until --build-timeout (default: 60)."),
            kSettingCommands },
        { { QStringLiteral("target") }, QStringLiteral("KEY"),
            QStringLiteral("Target os key (default: the first offered; zel targets lists them)."),
            { QStringLiteral("build") } },
        { { QStringLiteral("build-type") }, QStringLiteral("TYPE"),
            QStringLiteral(
                "CMake build type the service configures with (letters, digits and _; default: the "
                "target's, Release)."),
            { QStringLiteral("build"), QStringLiteral("config") } },
        { { QStringLiteral("cmake-option") }, QStringLiteral("NAME=VALUE"),
            QStringLiteral("CMake cache option the service configures with, as -DNAME=VALUE "
                           "(repeatable; the name "
                           "letters, digits and _, the value one line; in zel.conf one "
                           "cmake-option= line each; "
                           "CMAKE_INSTALL_PREFIX sets the prefix the result is relative to, "
                           "default /usr/local)."),
            { QStringLiteral("build") } },
        { { QStringLiteral("exclude") }, QStringLiteral("PATTERN"),
            QStringLiteral("Leave out files or folders whose name or path below DIR matches "
                           "PATTERN (repeatable; "
                           "* and ? do not cross /, a trailing / matches folders only)."),
            { QStringLiteral("build") } },
        { { QStringLiteral("dry-run") }, QString(),
            QStringLiteral(
                "List the files that would be packed, with sizes and their names below DIR (a name "
                "with a line break, another control character, a quote or a backslash, or a blank "
                "at either end, in double quotes with C escapes), and say that the archive names "
                "each entry by its absolute path; sign in to nothing, send nothing."),
            { QStringLiteral("build") } },
        { { QStringLiteral("clean") }, QString(),
            QStringLiteral(
                "Build the whole project in fresh folders, not in its workspace at the service."),
            { QStringLiteral("build") } },
        { { QStringLiteral("keys") }, QString(),
            QStringLiteral("Print the target keys alone, one a line, and nothing else, as --quiet "
                           "does (for scripts and completion)."),
            { QStringLiteral("targets") } },
        { { QStringLiteral("state") }, QStringLiteral("STATE"),
            QStringLiteral("Only builds in STATE: %1 (repeatable).").arg(buildStateNames().join(QStringLiteral(", "))),
            { QStringLiteral("list") } },
        { { QStringLiteral("limit") }, QStringLiteral("N"),
            QStringLiteral("Only the newest N builds (of those in --state); N at least 1."),
            { QStringLiteral("list") } },
        { { QStringLiteral("ids") }, QString(),
            QStringLiteral("Print the build ids alone, one a line, and nothing else, as --quiet "
                           "does (for scripts and completion)."),
            { QStringLiteral("list") } },
        { { QStringLiteral("follow") }, QString(),
            QStringLiteral("Follow the build's log until it ends."), { QStringLiteral("status") } },
        { { QStringLiteral("build-timeout") }, QStringLiteral("SEC"),
            QStringLiteral("Seconds to wait for the build to end (default: 1800)."),
            { QStringLiteral("build"), QStringLiteral("status"), QStringLiteral("config") } },
        { { QStringLiteral("builds") }, QStringLiteral("DIR"),
            QStringLiteral("Folder for downloaded results (default: builds)."),
            { QStringLiteral("build"), QStringLiteral("download"), QStringLiteral("config") } },
        { { QStringLiteral("force") }, QString(),
            QStringLiteral("Overwrite a downloaded file of the same name (default: add \" (2)\" "
                           "before the extension)."),
            { QStringLiteral("build"), QStringLiteral("download") } },
        { { QStringLiteral("strict") }, QString(), QStringLiteral("An empty result is a failure."),
            { QStringLiteral("build"), QStringLiteral("download") } },
        { { QStringLiteral("write-man-page") }, QStringLiteral("FILE"),
            QStringLiteral("Write the manual page."), {}, true },
    };
    return list;
}

const CommandHelp* commandNamed(const QString& name)
{
    // The loop variable has to stay a reference: the address returned is that of the table's own
    // element, and a copy would be gone on return. An unknown name gives null.
    for (const CommandHelp& command : commandHelp()) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

const OptionHelp* optionNamed(const QString& name)
{
    for (const OptionHelp& option : optionHelp()) {
        // Either form finds the same row, "q" as well as "quiet", but only without its dashes.
        if (option.names.contains(name))
            return &option;
    }
    return nullptr;
}

QStringList commandNames()
{
    QStringList names;
    for (const CommandHelp& command : commandHelp())
        names << command.name;
    return names;
}

QString generalHelpText(const QString& configFile)
{
    QString text = QStringLiteral("Usage: zel [options] COMMAND [DIR|ID]\n"
                                  "Remote builds from the command line, through the zelapi library.\n\n"
                                  "Commands (zel help COMMAND for each, with its options):\n");
    // Name and argument are padded together to 14 characters. The longest now, "download ID",
    // takes 11; one of 14 or more would touch its summary.
    for (const CommandHelp& command : commandHelp())
        text += QStringLiteral("  %1%2\n").arg(QString(command.name + QLatin1Char(' ') + command.argument).leftJustified(14), command.summary);
    // config stands in for all the commands here: a setting's list is the whole of
    // kSettingCommands, so another name from it would give the same lines.
    text += QStringLiteral("\nSettings of the commands that talk to the service (and config):\n")
        + optionLines(QStringLiteral("config"), Group::Settings);
    // No command is named, as the options of this group are not tied to one.
    text += QStringLiteral("\nOptions of every command:\n") + optionLines(QString(), Group::Common);
    text += QLatin1Char('\n') + settingsParagraph(configFile) + QLatin1Char('\n') + exitStatusTable();
    return text;
}

QString commandHelpText(const CommandHelp& command)
{
    // Only the first letter is raised, so the DIR in "pack DIR, upload it" keeps its capitals and
    // the rest of the summary stays as written.
    QString text = QStringLiteral("Usage: %1\n%2.\n").arg(synopsisOf(command), command.summary.left(1).toUpper() + command.summary.mid(1));
    if (!command.details.isEmpty())
        text += QLatin1Char('\n') + wrapped(command.details, 0) + QLatin1Char('\n');
    const QString own = optionLines(command.name, Group::Own);
    if (!own.isEmpty())
        text += QStringLiteral("\nOptions of zel %1:\n").arg(command.name) + own;
    const QString settings = optionLines(command.name, Group::Settings);
    if (!settings.isEmpty())
        text += QStringLiteral("\nSettings (also from ZEL_* variables and zel.conf; zel config shows them):\n") + settings;
    text += QStringLiteral("\nOptions of every command:\n") + optionLines(command.name, Group::Common);
    text += QStringLiteral("\nExamples:\n");
    // Skipping empty parts drops the piece after the last line feed, which would otherwise print
    // as a line of two spaces.
    for (const QString& line : command.examples.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        text += QStringLiteral("  ") + line + QLatin1Char('\n');
    text += QLatin1Char('\n') + exitStatusTable();
    return text;
}

QString manPage()
{
    QString page = QStringLiteral(".TH ZEL 1 \"\" \"zel %1\" \"User Commands\"\n"
                                  ".SH NAME\nzel \\- remote builds from the command line, through the zelapi library\n"
                                  ".SH SYNOPSIS\n")
                       .arg(QCoreApplication::applicationVersion());
    for (const CommandHelp& command : commandHelp())
        page += QStringLiteral(".B %1\n.br\n").arg(roff(synopsisOf(command)));
    page += QStringLiteral(".SH DESCRIPTION\nzel signs in to a remote build service, packs a project, uploads it, "
                           "follows the build and downloads the result, through the zelapi library as an IDE "
                           "plug-in uses it.\n.SH COMMANDS\n");
    for (const CommandHelp& command : commandHelp()) {
        page += QStringLiteral(".SS %1\n%2.\n").arg(roff(synopsisOf(command)), roff(command.summary));
        if (!command.details.isEmpty())
            page += QStringLiteral(".PP\n%1\n").arg(roff(command.details));
        const QString own = manOptions(command.name, Group::Own);
        if (!own.isEmpty())
            page += QStringLiteral(".PP\nOptions:\n.RS\n%1.RE\n").arg(own);
        page += QStringLiteral(".PP\nExamples:\n.RS\n.nf\n%1.fi\n.RE\n").arg(roff(command.examples));
    }
    page += QStringLiteral(".SH SETTINGS\n") + manOptions(QStringLiteral("config"), Group::Settings);
    page += QStringLiteral(".SH OPTIONS OF EVERY COMMAND\n") + manOptions(QString(), Group::Common);
    page += QStringLiteral(".SH ENVIRONMENT AND FILES\n.nf\n%1.fi\n")
                .arg(roff(settingsParagraph(QString())));
    QString statuses = exitStatusTable();
    statuses.remove(0, statuses.indexOf(QLatin1Char('\n')) + 1);
    page += QStringLiteral(".SH EXIT STATUS\n.nf\n%1.fi\n").arg(roff(statuses));
    return page;
}
