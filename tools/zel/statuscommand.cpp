#include "statuscommand.h"

#include "console.h"
#include "follower.h"
#include "options.h"

#include <QJsonArray>

StatusCommand::StatusCommand(Session& session, QObject* parent)
    : Command(session, QStringLiteral("status"), parent)
{
}

void StatusCommand::begin()
{
    signInThenFindBuild([this] {
        if (!m_options.follow) {
            fetchState(m_buildId, [this](const BuildState& state) {
                m_console.logLines(state.log);
                show(state, QStringLiteral("build %1: %2").arg(m_buildId, state.status));
            });
            return;
        }
        m_console.step(QStringLiteral("build"));
        auto* follower = new Follower(*this, m_session, m_buildId, QString(), this);
        // The follower's last status line has said how the build ended.
        follower->start([this](const BuildState& state) { show(state, QString()); });
    });
}

QString StatusCommand::interruptedNote() const
{
    return QStringLiteral("build %1 goes on at the service: zel status %1 --follow, zel cancel %1")
        .arg(m_buildId);
}

void StatusCommand::show(const BuildState& state, const QString& line)
{
    m_console.outcome(line, state.status);
    for (const QString& name : state.binaries)
        m_console.info(
            QStringLiteral("result: %1 (zel download %2)").arg(name, m_buildId));
    m_result.insert(QStringLiteral("status"), state.status);
    m_result.insert(QStringLiteral("log"), printable(state.log));
    m_result.insert(QStringLiteral("binaries"), QJsonArray::fromStringList(state.binaries));
    // A cancelled build is an end like a failed one (an older service calls it failed).
    if (state.status == QLatin1String("failed") || state.status == QLatin1String("cancelled"))
        finish(ExitBuildFailed,
            QStringLiteral("build %1 %2: %3")
                .arg(m_buildId, state.status, failureSummary(state.log)));
    else
        finish(ExitOk);
}
