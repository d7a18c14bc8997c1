#include "buildcommand.h"

#include "console.h"
#include "downloader.h"
#include "options.h"
#include "session.h"

#include <zelbuild.h>
#include <zelnetworkaccessmanager.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QTimer>

using namespace ZelNameSpace::Internal;

namespace {

const int kPollIntervalMsec = 1000;
const int kPackingProgressMsec = 250;
const int kLogTailLines = 20;

QString lastLines(const QString& text, int count)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines.mid(qMax(0, lines.size() - count)).join(QLatin1Char('\n'));
}

} // namespace

BuildCommand::BuildCommand(Session& session, QObject* parent)
    : Command(session, QStringLiteral("build"), parent)
{
}

QString BuildCommand::interruptedNote() const
{
    if (m_projectId.isEmpty())
        return QString();
    return QStringLiteral("build %1 goes on at the service: zel status %1, zel download %1").arg(m_projectId);
}

void BuildCommand::begin()
{
    if (!prepare())
        return;
    signInThen([this] { fetchTargets([this](const QList<Target>& targets) { chooseTarget(targets); }); });
}

// Everything that can fail on this machine fails before anything is sent.
bool BuildCommand::prepare()
{
    const QFileInfo folder(m_options.projectDir);
    if (!folder.isDir()) {
        finish(ExitPacking, QStringLiteral("%1 is not a folder").arg(m_options.projectDir));
        return false;
    }
    QString problem;
    if (!prepareBuildsFolder(m_options.buildsDir, problem)) {
        finish(ExitDownload, problem);
        return false;
    }
    m_project = listProjectFiles(folder.absoluteFilePath(), m_options.excludes, m_options.buildsDir);
    m_projectName = QFileInfo(m_project.root).fileName();
    if (!m_project.linksOut.isEmpty()) {
        finish(ExitPacking, QStringLiteral("symbolic links lead out of the project: %1; leave them out with "
                                           "--exclude PATTERN")
                                .arg(m_project.linksOut.join(QStringLiteral(", "))));
        return false;
    }
    if (m_project.files.isEmpty()) {
        finish(ExitPacking, QStringLiteral("%1 holds no files to pack").arg(m_options.projectDir));
        return false;
    }
    // Proven usable now, made again when packing begins.
    if (m_session.scratchFolder(problem).isEmpty()) {
        finish(ExitPacking, problem);
        return false;
    }
    m_session.removeScratch();
    return true;
}

void BuildCommand::chooseTarget(const QList<Target>& targets)
{
    const Target* chosen = &targets.first();
    if (!m_options.targetKey.isEmpty()) {
        chosen = nullptr;
        QStringList keys;
        for (const Target& target : targets) {
            keys << target.key;
            if (target.key == m_options.targetKey)
                chosen = &target;
        }
        if (!chosen) {
            finish(ExitUsage, QStringLiteral("the build service offers no target '%1' (it offers: %2)")
                                  .arg(m_options.targetKey, keys.join(QStringLiteral(", "))));
            return;
        }
    }
    m_console.info(QStringLiteral("target: %1 (%2)").arg(chosen->title, chosen->selection));
    m_uploadUrl = m_session.serviceUrl(QStringLiteral("/upload?")) + chosen->selection;
    pack();
}

void BuildCommand::pack()
{
    m_console.step(QStringLiteral("pack"));
    QString problem;
    const QString scratch = m_session.scratchFolder(problem);
    if (scratch.isEmpty()) {
        finish(ExitPacking, problem);
        return;
    }
    QStringList files = m_project.files;
    if (!m_project.linkedFiles.isEmpty()) {
        files.clear();
        if (!stageProject(m_project, scratch + QStringLiteral("/stage/") + m_projectName, files, problem)) {
            finish(ExitPacking, problem);
            return;
        }
    }
    m_console.info(QStringLiteral("packing %1 files of %2 (%3)")
                       .arg(files.size())
                       .arg(m_projectName, humanSize(m_project.bytes)));
    m_zipPath = scratch + QLatin1Char('/') + m_projectName + QStringLiteral(".zip");
    m_packer = new ZelBuild(m_uploadUrl, this);
    connect(m_packer, &ZelBuild::processFinished, this,
            [this](const QString&, const QString& zip) { packed(zip); });
    connect(m_packer, &ZelBuild::processFailed, this,
            [this](const QString& message) { finish(ExitPacking, message); });
    m_packingProgress = new QTimer(this);
    connect(m_packingProgress, &QTimer::timeout, this,
            [this] { m_console.progress(QStringLiteral("packing "), QFileInfo(m_zipPath).size(), 0); });
    m_packingProgress->start(kPackingProgressMsec);
    m_packer->startProcess(scratch, m_projectName, files);
}

void BuildCommand::packed(const QString& zipFileName)
{
    m_packingProgress->stop();
    m_console.progressDone(QStringLiteral("packed %1").arg(QFileInfo(zipFileName).fileName()),
                           QFileInfo(zipFileName).size());
    upload(zipFileName);
}

void BuildCommand::upload(const QString& zipFileName)
{
    m_console.step(QStringLiteral("upload"));
    const qint64 size = QFileInfo(zipFileName).size();
    auto* client = m_session.client();
    m_session.call(
        this, [this, client, zipFileName](int id) { client->sendZipToRemoteCompiler(id, m_uploadUrl, zipFileName); },
        [this, size](const Answer& answer) { uploaded(answer, size); }, Session::Transfer::Upload);
}

void BuildCommand::uploaded(const Answer& answer, qint64 size)
{
    // The archive has done its work; it does not stay on disk for the build.
    m_session.removeScratch();
    if (answer.httpStatus == 400) {
        const BuildState refused = buildStateOf(answer);
        const QString reason = refused.log.isEmpty() ? serviceText(answer) : refused.log;
        finish(ExitBuildFailed, QStringLiteral("the build service refused the upload (HTTP 400): %1").arg(reason.trimmed()));
        return;
    }
    if (failed(answer, { QStringLiteral("build service"), QStringLiteral("uploading the project") }))
        return;
    const BuildState state = buildStateOf(answer);
    if (state.projectId.isEmpty()) {
        finish(ExitProtocol, QStringLiteral("the build service accepted the upload but named no project"));
        return;
    }
    m_console.progressDone(QStringLiteral("uploaded"), size);
    m_projectId = state.projectId;
    m_result.insert(QStringLiteral("project"), m_projectId);
    m_console.info(QStringLiteral("build %1 started").arg(m_projectId));
    m_console.step(QStringLiteral("build"));
    m_buildClock.start();
    poll();
}

void BuildCommand::poll()
{
    if (isDone())
        return;
    fetchState(m_projectId, [this](const BuildState& state) { follow(state); });
}

void BuildCommand::follow(const BuildState& state)
{
    m_console.logLines(state.log.startsWith(m_shownLog) ? state.log.mid(m_shownLog.size()) : state.log);
    m_shownLog = state.log;
    const qint64 seconds = m_buildClock.elapsed() / 1000;
    // A live line ticks every poll; a log file gets a line per change of state.
    if (m_console.isInteractive() || state.status != m_shownStatus)
        m_console.status(QStringLiteral("build %1: %2 (%3 s)").arg(m_projectId, state.status).arg(seconds));
    m_shownStatus = state.status;
    m_result.insert(QStringLiteral("status"), state.status);
    if (state.status == QLatin1String("finished")) {
        m_console.finishStatus();
        download(state.binaries);
        return;
    }
    if (state.status != QLatin1String("queued") && state.status != QLatin1String("building")) {
        const QString tail = lastLines(state.log, kLogTailLines);
        finish(ExitBuildFailed, QStringLiteral("build %1 %2; %3")
                                    .arg(m_projectId, state.status.isEmpty() ? QStringLiteral("has no state") : state.status,
                                         tail.isEmpty() ? QStringLiteral("the service sent no log")
                                                        : QStringLiteral("the log ends with:\n") + tail));
        return;
    }
    if (seconds >= m_options.buildTimeoutSec) {
        finish(ExitBuildFailed, QStringLiteral("build %1 still %2 after %3 s (--build-timeout); %4")
                                    .arg(m_projectId, state.status)
                                    .arg(m_options.buildTimeoutSec)
                                    .arg(interruptedNote()));
        return;
    }
    QTimer::singleShot(kPollIntervalMsec, this, &BuildCommand::poll);
}

void BuildCommand::download(const QStringList& binaries)
{
    auto* downloader = new Downloader(*this, m_session, this);
    downloader->start(m_projectId, binaries, [this](const QJsonArray& paths) {
        m_result.insert(QStringLiteral("binaries"), paths);
        finish(ExitOk);
    });
}
