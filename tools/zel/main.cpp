// zel: remote builds from the command line, through the zelapi library as
// an IDE plug-in uses it.

#include "console.h"
#include "options.h"
#include "session.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLoggingCategory>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zel"));
    // The library's trace lines are for developers; ZEL_TRACE=1 shows them.
    if (qEnvironmentVariableIsEmpty("ZEL_TRACE"))
        QLoggingCategory::setFilterRules(QStringLiteral("zelapi.debug=false"));

    Options options;
    QString error;
    if (!parseOptions(app.arguments(), options, error)) {
        Console(false).error(error + QStringLiteral(" (see zel --help)"));
        return ExitUsage;
    }
    Console console(options.json);
    Session session(options, console);
    int status = ExitUsage;
    if (options.command == QLatin1String("targets"))
        status = session.runTargets();
    else if (options.command == QLatin1String("build"))
        status = session.runBuild();
    else
        status = session.runCheck();
    if (options.json)
        console.printJson(QJsonDocument(session.result()).toJson(QJsonDocument::Compact));
    return status;
}
