#include "statuscommand.h"

#include "console.h"
#include "options.h"

#include <QJsonArray>

StatusCommand::StatusCommand(Session& session, QObject* parent)
    : Command(session, QStringLiteral("status"), parent)
{
}

void StatusCommand::begin()
{
    m_result.insert(QStringLiteral("project"), m_options.projectId);
    signInThen([this] { fetchState(m_options.projectId, [this](const BuildState& state) { show(state); }); });
}

void StatusCommand::show(const BuildState& state)
{
    m_console.logLines(state.log);
    m_console.info(QStringLiteral("build %1: %2").arg(m_options.projectId, state.status));
    for (const QString& name : state.binaries)
        m_console.info(QStringLiteral("result: %1 (zel download %2)").arg(name, m_options.projectId));
    m_result.insert(QStringLiteral("status"), state.status);
    m_result.insert(QStringLiteral("binaries"), QJsonArray::fromStringList(state.binaries));
    if (state.status == QLatin1String("failed"))
        finish(ExitBuildFailed, QStringLiteral("build %1 failed").arg(m_options.projectId));
    else
        finish(ExitOk);
}
