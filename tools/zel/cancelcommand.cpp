#include "cancelcommand.h"

#include "console.h"
#include "follower.h"
#include "options.h"
#include "serviceaddress.h"
#include "session.h"

#include <zelnetworkaccessmanager.h>

#include <QFile>

CancelCommand::CancelCommand(Session& session, QObject* parent)
    : Command(session, QStringLiteral("cancel"), parent)
{
}

void CancelCommand::begin()
{
    signInThenFindBuild([this] { askToCancel(); });
}

// The library posts files; the cancel request is a post of an empty one.
void CancelCommand::askToCancel()
{
    m_console.step(QStringLiteral("cancel"));
    QString problem;
    const QString scratch = m_session.scratchFolder(problem);
    QFile empty(scratch + QStringLiteral("/cancel"));
    if (scratch.isEmpty() || !empty.open(QIODevice::WriteOnly)) {
        finish(ExitPacking, scratch.isEmpty() ? problem : empty.errorString());
        return;
    }
    empty.close();
    auto* client = m_session.client();
    const QString url
        = m_session.serviceUrl(QStringLiteral("/cancel?project=")) + percentEncoded(m_buildId);
    const QString body = empty.fileName();
    m_session.call(
        this, [client, url, body](int id) { client->postFile(id, url, body, QStringLiteral("application/octet-stream"), true); },
        [this](const Answer& answer) { answered(answer); });
}

void CancelCommand::answered(const Answer& answer)
{
    m_session.removeScratch();
    if (answer.httpStatus == 409) {
        m_result.insert(QStringLiteral("cancelled"), false);
        m_console.outcome(
            QStringLiteral(
                "build %1 had already ended; nothing to cancel (zel status %1 shows how)")
                .arg(m_buildId),
            QString());
        finish(ExitOk);
        return;
    }
    if (answer.httpStatus == 404 && serviceText(answer) == QLatin1String("not found")) {
        finish(ExitProtocol, QStringLiteral("the build service at %1 cannot cancel builds (HTTP 404); it may be "
                                            "older than this zel")
                                 .arg(m_options.serviceUrl));
        return;
    }
    if (failed(answer,
            { QStringLiteral("build service"),
                QStringLiteral("cancelling build %1").arg(m_buildId) }))
        return;
    const BuildState state = buildStateOf(answer);
    if (state.hasEnded()) {
        ended(state, false);
        return;
    }
    // A running step stops within a moment; the service says so in the status.
    m_console.info(QStringLiteral("build %1: stopping").arg(m_buildId));
    auto* follower = new Follower(*this, m_session, m_buildId, QString(), this);
    follower->hideLog();
    follower->start([this](const BuildState& state) { ended(state, true); });
}

void CancelCommand::ended(const BuildState& state, bool followed)
{
    m_result.insert(QStringLiteral("status"), state.status);
    // An older service ends a cancelled build as failed.
    const bool cancelled = state.status == QLatin1String("cancelled") || state.status == QLatin1String("failed");
    m_result.insert(QStringLiteral("cancelled"), cancelled);
    const QString line = state.status == QLatin1String("cancelled")
        ? QStringLiteral("build %1 cancelled").arg(m_buildId)
        : QStringLiteral("build %1 cancelled: %2").arg(m_buildId, state.status);
    m_console.outcome(followed ? QString() : line, state.status);
    finish(ExitOk);
}
