#include "configcommand.h"

#include "console.h"
#include "options.h"

#include <QJsonArray>

ConfigCommand::ConfigCommand(Session& session, QObject* parent)
    : Command(session, QStringLiteral("config"), parent)
{
}

void ConfigCommand::begin()
{
    QJsonArray lines;
    for (const QString& line : configurationReport(m_options)) {
        m_console.info(line);
        lines.append(line);
    }
    m_result.insert(QStringLiteral("settings"), lines);
    finish(ExitOk);
}
