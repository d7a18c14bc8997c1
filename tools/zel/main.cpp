// zel: remote builds from the command line, through the zelapi library as
// an IDE plug-in uses it: one event loop, and every step of a command
// started by the answer of the step before.

#include "buildcommand.h"
#include "cancelcommand.h"
#include "checkcommand.h"
#include "configcommand.h"
#include "console.h"
#include "downloadcommand.h"
#include "exitstatus.h"
#include "listcommand.h"
#include "options.h"
#include "session.h"
#include "statuscommand.h"
#include "targetscommand.h"
#include "terminal.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

std::unique_ptr<Command> commandFor(const Options& options, Session& session)
{
    if (options.command == QLatin1String("targets"))
        return std::make_unique<TargetsCommand>(session);
    if (options.command == QLatin1String("build"))
        return std::make_unique<BuildCommand>(session);
    if (options.command == QLatin1String("check"))
        return std::make_unique<CheckCommand>(session);
    if (options.command == QLatin1String("status"))
        return std::make_unique<StatusCommand>(session);
    if (options.command == QLatin1String("download"))
        return std::make_unique<DownloadCommand>(session);
    if (options.command == QLatin1String("list"))
        return std::make_unique<ListCommand>(session);
    if (options.command == QLatin1String("cancel"))
        return std::make_unique<CancelCommand>(session);
    return std::make_unique<ConfigCommand>(session);
}

Console::Mode consoleMode(const Options& options)
{
    if (options.json)
        return Console::Mode::Json;
    if (options.jsonEvents)
        return Console::Mode::JsonEvents;
    return Console::Mode::Human;
}

Console::Detail consoleDetail(const Options& options)
{
    // The ids or keys alone are the quiet form of their table.
    if (options.quiet || options.idsOnly || options.keysOnly)
        return Console::Detail::Quiet;
    return options.verbose ? Console::Detail::Verbose : Console::Detail::Normal;
}

// A usage error in the form the user asked for: a line, or a JSON object.
int usageError(const Options& options, const QString& error)
{
    const QString text = error.contains(QLatin1String("zel help")) ? error : error + QStringLiteral(" (see zel --help)");
    Console console(consoleMode(options));
    console.error(text);
    console.result({ { QStringLiteral("ok"), false }, { QStringLiteral("exit"), int(ExitUsage) },
                     { QStringLiteral("error"), printable(text) } });
    return ExitUsage;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZEL_VERSION));
    // The library's trace lines are for developers; ZEL_TRACE=1 shows them.
    if (qEnvironmentVariableIsEmpty("ZEL_TRACE"))
        QLoggingCategory::setFilterRules(QStringLiteral("zelapi.debug=false"));

    Terminal terminal;
    Options options;
    QString error;
    switch (parseOptions(app.arguments(), options, error)) {
    case ParseResult::Exit:
        return ExitOk;
    case ParseResult::UsageError:
        return usageError(options, error);
    case ParseResult::Run:
        break;
    }
    Console console(consoleMode(options), consoleDetail(options));
    console.takeQtMessages();
    for (const QString& warning : options.warnings)
        console.warning(warning);
    Session session(options, console);
    const std::unique_ptr<Command> command = commandFor(options, session);
    QObject::connect(command.get(), &Command::finished, &app, &QCoreApplication::exit);
    QObject::connect(&terminal, &Terminal::interrupted, command.get(), &Command::interrupt);
    QTimer::singleShot(0, command.get(), &Command::start);
    const int status = app.exec();
    if (status > 128) {
        // The packing thread, if one runs, writes into a removed folder;
        // nothing of it is wanted, so the process does not wait for it.
        fflush(stdout);
        fflush(stderr);
        _exit(status);
    }
    return status;
}
