#include "downloadcommand.h"

#include "downloader.h"
#include "options.h"

DownloadCommand::DownloadCommand(Session& session, QObject* parent)
    : Command(session, QStringLiteral("download"), parent)
{
}

void DownloadCommand::begin()
{
    QString problem;
    if (!prepareBuildsFolder(m_options.buildsDir, problem)) {
        finish(ExitDownload, problem);
        return;
    }
    signInThenFindBuild(
        [this] { fetchState(m_buildId, [this](const BuildState& state) { download(state); }); });
}

void DownloadCommand::download(const BuildState& state)
{
    if (!state.hasEnded()) {
        finish(ExitNotEnded,
            QStringLiteral("build %1 is still %2: nothing to download yet; zel status %1 --follow "
                           "waits for it")
                .arg(m_buildId, state.status));
        return;
    }
    if (state.status != QLatin1String("finished")) {
        finish(ExitBuildFailed,
            QStringLiteral("build %1 %2: there is nothing to download (zel status %1 shows why)")
                .arg(m_buildId, state.status));
        return;
    }
    auto* downloader = new Downloader(*this, m_session, this);
    downloader->start(m_buildId, state.binaries, [this](const QJsonArray& paths) {
        m_result.insert(QStringLiteral("binaries"), paths);
        finish(ExitOk);
    });
}
