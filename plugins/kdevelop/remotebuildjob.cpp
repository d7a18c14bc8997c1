#include "remotebuildjob.h"

#include "debug.h"
#include "downloadedfile.h"
#include "failuresummary.h"
#include "replyfailure.h"
#include "humansize.h"
#include "serviceaddress.h"
#include "serviceanswer.h"
#include "serviceconnection.h"
#include "servicetext.h"
#include "targets.h"
#include "workspacekey.h"

#include <KLocalizedString>
#include <zelbuild.h>
#include <zelnetworkaccessmanager.h>
#include <zelprojectindex.h>
#include <zelresponse.h>

#include <interfaces/icore.h>
#include <interfaces/iuicontroller.h>
#include <outputview/outputmodel.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent>

using namespace ZelNameSpace::Internal;

namespace {

const int kPollIntervalMsec = 1000;
// What a status request asks the service to wait at most for a change.
const int kLongestWaitSec = 20;

QString temporaryRoot()
{
    // QDir::tempPath() turns a TMPDIR that is no folder into "", the root.
    return qEnvironmentVariableIsSet("TMPDIR") ? qEnvironmentVariable("TMPDIR") : QDir::tempPath();
}

// What brings back a build this job left at the service.
QString fetchAgainHint()
{
    return i18n("Run > Fetch Remote Build Result follows it again and downloads its result, "
                "Run > Cancel Remote Build stops it");
}

// A reply's one result: state, log, binaries and the figures beside them.
QJsonObject resultOf(const ServiceAnswer& answer)
{
    return answer.json().value(QStringLiteral("results")).toArray().first().toObject();
}

// How many builds the service starts before a queued one, as it tells (an
// older service does not); -1 when that is not known.
qint64 buildsAhead(const QString& status, const QJsonObject& result)
{
    const QJsonValue ahead = result.value(QStringLiteral("ahead"));
    if (status != QLatin1String("queued") || !ahead.isDouble() || ahead.toDouble() < 0)
        return -1;
    return qint64(ahead.toDouble());
}

bool isSafeFileName(const QString& name)
{
    static const QRegularExpression control(QStringLiteral("[\\x00-\\x1f\\x7f]"));
    return !name.isEmpty() && !name.startsWith(QLatin1Char('.')) && !name.contains(QLatin1Char('/'))
        && !name.contains(control);
}

} // namespace

RemoteBuildJob::RemoteBuildJob(ServiceConnection* connection, const RemoteProject& project, QObject* parent)
    : KDevelop::OutputJob(parent)
    , m_connection(connection)
    , m_project(project)
    , m_pollTimer(new QTimer(this))
{
    setCapabilities(Killable);
    setObjectName(i18n("Remote build of %1", project.name));
    m_pollTimer->setSingleShot(true);
    connect(m_pollTimer, &QTimer::timeout, this, &RemoteBuildJob::poll);
}

RemoteBuildJob::~RemoteBuildJob() = default;

QString RemoteBuildJob::scratchFolder() const
{
    return m_scratch ? m_scratch->path() : QString();
}

void RemoteBuildJob::start()
{
    setStandardToolView(KDevelop::IOutputView::BuildView);
    setTitle(objectName());
    setBehaviours(KDevelop::IOutputView::AllowUserClose | KDevelop::IOutputView::AutoScroll);
    m_model = new KDevelop::OutputModel(QUrl::fromLocalFile(m_project.root + QLatin1Char('/')));
    m_model->setFilteringStrategy(KDevelop::OutputModel::CompilerFilter);
    setModel(m_model);
    startOutput();
    KDevelop::ICore::self()->uiController()->registerStatus(this);
    QTimer::singleShot(0, this, &RemoteBuildJob::begin);
}

void RemoteBuildJob::enter(Phase phase, const QString& label)
{
    m_phase = phase;
    qCDebug(ZELBUILD) << "remote build of" << m_project.name << "enters" << phase << label;
    setObjectName(i18n("Remote build of %1: %2", m_project.name, label));
    emit description(this, objectName());
    emit infoMessage(this, label);
    showStatus(label, phase == Phase::Packing || phase == Phase::Uploading || phase == Phase::Downloading);
    emit phaseChanged(phase);
}

QString RemoteBuildJob::statusName() const
{
    return i18n("Remote Build");
}

void RemoteBuildJob::showStatus(const QString& label, bool withProgress)
{
    if (withProgress) {
        emit showProgress(this, 0, 0, 0);
    } else {
        emit hideProgress(this);
    }
    emit showMessage(this, i18n("Remote build of %1: %2", m_project.name, label));
}

void RemoteBuildJob::endStatus()
{
    emit hideProgress(this);
    emit clearMessage(this);
}

void RemoteBuildJob::reportProgress(qint64 done, qint64 total)
{
    if (m_ended || total <= 0)
        return;
    // The bar counts per mille, which an int holds for any size.
    emit showProgress(this, 0, 1000, int(qMin(done, total) * 1000 / total));
    setTotalAmount(Bytes, qulonglong(total));
    setProcessedAmount(Bytes, qulonglong(qMin(done, total)));
    emitPercent(qulonglong(qMin(done, total)), qulonglong(total));
}

void RemoteBuildJob::say(const QString& line)
{
    m_model->appendLine(line);
}

void RemoteBuildJob::appendLines(const QStringList& lines)
{
    QStringList mapped;
    mapped.reserve(lines.size());
    for (const QString& line : lines)
        mapped << mapToProjectFile(line, m_project.root);
    m_logLines += mapped;
    m_model->appendLines(mapped);
}

void RemoteBuildJob::begin()
{
    if (m_ended)
        return;
    if (m_initialFailure.failed()) {
        fail(m_initialFailure);
        return;
    }
    if (!m_resumeId.isEmpty()) {
        resume();
        return;
    }
    if (!prepare())
        return;
    enter(Phase::SigningIn, i18n("signing in"));
    say(i18n("Signing in to %1 as %2", m_connection->settings().serviceUrl,
        m_connection->settings().user));
    m_connection->signIn(
        this,
        [this] {
            enter(Phase::Targets, i18n("choosing the target"));
            auto* client = m_connection->client();
            const QString url = m_connection->serviceUrl(QStringLiteral("/properties"));
            m_connection->callSignedIn(
                this, [client, url](int id) { client->get(id, url); },
                [this](const ServiceAnswer& answer) { chooseTarget(answer); },
                [this](const Verdict& v) { fail(v); });
        },
        [this](const Verdict& verdict) { fail(verdict); });
}

// Everything that can fail on this machine fails before anything is sent.
bool RemoteBuildJob::prepare()
{
    if (!prepareBuildsFolder())
        return false;
    m_files = listProjectFiles(m_project.root, m_project.settings.excludes, m_buildsPath);
    for (const QString& warning : packingWarnings(m_files, i18n("The exclude")))
        say(i18n("Warning: ") + warning);
    const QString refusal
        = packingRefusal(m_files, i18n("the project's excludes (Remote Build settings)"));
    if (!refusal.isEmpty()) {
        fail({ Failure::Packing, refusal });
        return false;
    }
    const QString tmp = temporaryRoot();
    m_scratch = std::make_shared<QTemporaryDir>(QDir(tmp).filePath(QStringLiteral("kdevzelbuild-XXXXXX")));
    if (!QFileInfo(tmp).isDir() || !m_scratch->isValid()) {
        m_scratch.reset();
        fail({ Failure::Packing, QStringLiteral("cannot make a private scratch folder in %1; point TMPDIR at a "
                                                "writable folder").arg(tmp) });
        return false;
    }
    return true;
}

bool RemoteBuildJob::prepareBuildsFolder()
{
    m_buildsPath = m_project.settings.buildsPath(m_project.root);
    QTemporaryFile probe(m_buildsPath + QStringLiteral("/.kdevzelbuild-probe-XXXXXX"));
    if (!QDir().mkpath(m_buildsPath) || !probe.open()) {
        fail({ Failure::Download, i18n("cannot write into the builds folder %1; pick another in the project's "
                                       "Remote Build settings", m_buildsPath) });
        return false;
    }
    return true;
}

// A build left at the service (a stop, the build time-out): followed from
// its state on, and its result fetched.
void RemoteBuildJob::resume()
{
    if (!prepareBuildsFolder())
        return;
    enter(Phase::SigningIn, i18n("signing in"));
    say(i18n("Fetching the result of build %1 from %2", m_resumeId, m_connection->settings().serviceUrl));
    m_connection->signIn(
        this,
        [this] {
            m_projectId = m_resumeId;
            enter(Phase::Building, i18n("building"));
            m_buildClock.start();
            poll();
        },
        [this](const Verdict& verdict) { fail(verdict); });
}

void RemoteBuildJob::chooseTarget(const ServiceAnswer& answer)
{
    if (m_ended || failedWith(answer, i18n("listing the targets")))
        return;
    const QList<BuildTarget> targets = targetsOf(m_connection->client(), answer);
    if (targets.isEmpty()) {
        fail({ Failure::Protocol, i18n("the build service offers no targets") });
        return;
    }
    const BuildTarget* chosen = m_project.settings.target.isEmpty() ? &targets.first() : nullptr;
    QStringList offered;
    for (const BuildTarget& target : targets) {
        offered << target.key + QLatin1Char('/') + target.toolkit;
        const bool toolkitFits = m_project.settings.toolkit.isEmpty() || target.toolkit == m_project.settings.toolkit;
        if (!chosen && target.key == m_project.settings.target && toolkitFits)
            chosen = &target;
    }
    if (!chosen) {
        fail({ Failure::Settings, QStringLiteral("the build service offers no target %1 (it offers: %2); choose one "
                                                 "in the project's Remote Build settings")
                                      .arg(m_project.settings.target + (m_project.settings.toolkit.isEmpty()
                                                  ? QString() : QLatin1Char('/') + m_project.settings.toolkit),
                                          offered.join(QStringLiteral(", "))) });
        return;
    }
    say(i18n("Target: %1 (%2)", chosen->label(), chosen->selection));
    m_uploadUrl = m_connection->serviceUrl(QStringLiteral("/upload?")) + chosen->selection
        + m_project.settings.configureQuery();
    askForWorkspace();
}

// A clean build sends the whole project into fresh folders; otherwise the
// build goes into the project's workspace, with only what changed since the
// file list the service keeps of it. Linked files are packed from a copy,
// and a copy is always sent whole.
void RemoteBuildJob::askForWorkspace()
{
    m_sendUrl = m_uploadUrl;
    const QString key = m_project.settings.workspaceKey;
    if (m_project.clean || key.isEmpty() || !m_files.linkedFiles.isEmpty()) {
        pack();
        return;
    }
    m_sendUrl += QStringLiteral("&workspace=") + percentEncoded(key);
    auto* client = m_connection->client();
    const QString url = m_connection->serviceUrl(QStringLiteral("/workspace?key=")) + percentEncoded(key);
    m_connection->callSignedIn(this, [client, url](int id) { client->get(id, url); },
        [this](const ServiceAnswer& answer) { workspaceListed(answer); }, [this](const Verdict& v) { fail(v); });
}

// Any answer but a file list (an older service, a workspace it removed)
// means the whole project goes into the workspace.
void RemoteBuildJob::workspaceListed(const ServiceAnswer& answer)
{
    if (m_ended)
        return;
    ZelProjectIndex index(m_project.root,
        m_project.root + QLatin1Char('/') + QLatin1String(kWorkspaceStateFolder) + QStringLiteral("/index"));
    ZelProjectIndex::Delta delta;
    QString problem;
    const QString query = answer.httpStatus == 200 && index.refresh(m_files.files, &problem)
            && index.delta(answer.message.toLatin1(), &delta)
        ? deltaQuery(delta.base, delta.gone)
        : QString();
    if (!problem.isEmpty())
        say(i18n("Warning: ") + problem);
    if (query.isEmpty()) {
        pack();
        return;
    }
    enter(Phase::Packing, QStringLiteral("packing"));
    m_delta = true;
    m_changedFiles = delta.changed;
    m_sendUrl += query;
    m_packed.clear();
    for (const QString& file : delta.files)
        m_packed << QDir(m_project.root).relativeFilePath(file);
    say(i18np("%1 file changed since the last build, %2 gone", "%1 files changed since the last build, %2 gone",
        delta.changed, delta.gone.size()));
    startPacker(delta.files);
}

void RemoteBuildJob::pack()
{
    enter(Phase::Packing, QStringLiteral("packing"));
    m_packed = m_files.relativeFiles();
    if (m_files.linkedFiles.isEmpty())
        startPacker(m_files.files);
    else
        stage();
}

// Links go into the archive as the files they point to, so the project is
// put together below the scratch folder first: hard links, or copies across
// file systems, made on a worker thread so the window stays responsive.
void RemoteBuildJob::stage()
{
    struct Staged
    {
        QStringList files;
        QString error;
    };
    m_stageCancelled = std::make_shared<std::atomic<bool>>(false);
    auto* watcher = new QFutureWatcher<Staged>(this);
    connect(watcher, &QFutureWatcher<Staged>::finished, this, [this, watcher] {
        watcher->deleteLater();
        const Staged staged = watcher->result();
        if (m_ended)
            return;
        if (!staged.error.isEmpty())
            fail({ Failure::Packing, staged.error });
        else
            startPacker(staged.files);
    });
    const QString into = m_scratch->filePath(QStringLiteral("stage/")) + m_project.name;
    // The worker holds the scratch folder: a stop removes it once the worker is done with it.
    watcher->setFuture(QtConcurrent::run(
        [files = m_files, into, scratch = m_scratch, cancelled = m_stageCancelled] {
            Staged staged;
            if (!stageProject(files, into, staged.files, staged.error, cancelled.get())
                && staged.error.isEmpty())
                staged.error = i18n("cannot put the project together in %1", into);
            return staged;
        }));
}

void RemoteBuildJob::startPacker(const QStringList& files)
{
    say(i18np("Packing %1 file of %2 (%3)", "Packing %1 files of %2 (%3)", files.size(),
        m_project.name, humanSize(m_files.bytes)));
    m_packer = new ZelBuild(m_sendUrl, this);
    connect(m_packer, &ZelBuild::processFinished, this, [this](const QString&, const QString& zip) {
        m_packing = false;
        packed(zip);
    });
    connect(m_packer, &ZelBuild::processFailed, this, [this](const QString& message) {
        m_packing = false;
        fail({ Failure::Packing, message });
    });
    connect(m_packer, &ZelBuild::progress, this, &RemoteBuildJob::reportProgress);
    m_packing = true;
    m_packer->startProcess(m_scratch->path(), m_project.name, files);
}

void RemoteBuildJob::packed(const QString& zipFileName)
{
    m_archiveBytes = QFileInfo(zipFileName).size();
    say(i18n("Packed %1: %2", QFileInfo(zipFileName).fileName(), humanSize(m_archiveBytes)));
    upload(zipFileName);
}

void RemoteBuildJob::upload(const QString& zipFileName)
{
    enter(Phase::Uploading, QStringLiteral("uploading"));
    auto* client = m_connection->client();
    const QString url = m_sendUrl;
    m_connection->callSignedIn(this, [client, url, zipFileName](int id) { client->sendZipToRemoteCompiler(id, url, zipFileName); },
        [this](const ServiceAnswer& answer) { uploaded(answer); }, [this](const Verdict& v) { fail(v); },
        ServiceConnection::Transfer::Upload, [this](qint64 done, qint64 total) { reportProgress(done, total); });
}

void RemoteBuildJob::uploaded(const ServiceAnswer& answer)
{
    if (m_ended)
        return;
    if (answer.httpStatus == 409 && m_delta) {
        say(i18n("The build service no longer has the workspace's files (%1); sending the whole project",
            answer.text()));
        m_delta = false;
        m_sendUrl = m_uploadUrl + QStringLiteral("&workspace=") + percentEncoded(m_project.settings.workspaceKey);
        pack();
        return;
    }
    // The archive has done its work; it does not stay on disk for the build.
    removeScratch();
    QString projectId, log, status;
    m_connection->client()->parsePostFileReply(answer.message, projectId, log, status);
    if (answer.httpStatus == 400) {
        const QString reason = log.isEmpty() ? answer.text() : utf8FromByteText(log);
        fail({ Failure::BuildFailed,
            i18n("the build service refused the upload (HTTP 400): %1", reason.trimmed()) });
        return;
    }
    if (failedWith(answer, i18n("uploading the project")))
        return;
    m_projectId = utf8FromByteText(projectId);
    if (m_projectId.isEmpty()) {
        fail({ Failure::Protocol,
            i18n("the build service accepted the upload but named no project") });
        return;
    }
    say(m_delta ? i18np("Sent %1 changed file, %2", "Sent %1 changed files, %2", m_changedFiles, humanSize(m_archiveBytes))
                : i18n("Sent the whole project, %1", humanSize(m_archiveBytes)));
    const QString state = utf8FromByteText(status);
    const qint64 ahead = buildsAhead(state, resultOf(answer));
    if (state != QLatin1String("queued"))
        say(i18n("Build %1 started", m_projectId));
    else if (ahead < 0)
        say(i18n("Build %1 queued", m_projectId));
    else
        say(i18n("Build %1 queued (%2 ahead)", m_projectId, QString::number(ahead)));
    enter(Phase::Building, QStringLiteral("building"));
    m_buildClock.start();
    poll();
}

void RemoteBuildJob::poll()
{
    if (m_ended)
        return;
    auto* client = m_connection->client();
    QString url = m_connection->serviceUrl(QStringLiteral("/status?project=")) + percentEncoded(m_projectId);
    // After the first answer the service is asked to wait for a change of it.
    const int wait = qMin(kLongestWaitSec, m_connection->settings().transferTimeoutSec / 2);
    if (m_seenLogEnd >= 0 && !m_status.isEmpty() && wait > 0)
        url += QStringLiteral("&wait=%1&seen=%2&after=%3").arg(wait).arg(percentEncoded(m_status)).arg(m_seenLogEnd);
    m_asked.start();
    m_connection->callSignedIn(this, [client, url](int id) { client->get(id, url); },
        [this](const ServiceAnswer& answer) { follow(answer); }, [this](const Verdict& v) { fail(v); });
}

// A service that does not answer for a moment (a restart, a proxy's
// hiccup) is asked again until the transfer time-out has passed.
bool RemoteBuildJob::retryLater(const ServiceAnswer& answer)
{
    const bool silent = failedInTransport(answer.httpStatus, answer.transportError)
        && answer.transportError != QNetworkReply::SslHandshakeFailedError && !isProxyError(answer.transportError);
    const bool unavailable = answer.httpStatus == 502 || answer.httpStatus == 503 || answer.httpStatus == 504;
    if (!silent && !unavailable) {
        m_silentSince.invalidate();
        return false;
    }
    if (!m_silentSince.isValid()) {
        m_silentSince.start();
        m_retryPacing.restart();
        say(i18n("The build service does not answer; asking again for up to %1 s",
            m_connection->settings().transferTimeoutSec));
    }
    const qint64 leftMsec
        = m_connection->settings().transferTimeoutSec * 1000LL - m_silentSince.elapsed();
    if (leftMsec <= 0)
        return false;
    // The last question comes as the time-out ends.
    m_pollTimer->start(m_retryPacing.nextPauseMsec(leftMsec));
    return true;
}

void RemoteBuildJob::follow(const ServiceAnswer& answer)
{
    // Still silent at the time-out: the build itself may well go on.
    if (m_ended || retryLater(answer)
        || failedWith(answer, i18n("reading the state of build %1", m_projectId), true,
            m_silentSince.isValid() ? i18n("; it may go on at the service: %1", fetchAgainHint())
                                    : QString()))
        return;
    QString projectId, log, status;
    m_connection->client()->parsePostFileReply(answer.message, projectId, log, status);
    appendLines(m_log.feed(utf8FromByteText(log)));
    const QJsonObject result = resultOf(answer);
    const QJsonValue logEnd = result.value(QStringLiteral("logEnd"));
    const qint64 seenLogEnd = logEnd.isDouble() ? qint64(logEnd.toDouble()) : -1;
    const bool changed = utf8FromByteText(status) != m_status || seenLogEnd != m_seenLogEnd;
    m_seenLogEnd = seenLogEnd;
    m_status = utf8FromByteText(status);
    // The build's own time when the service tells it (its clock, from the
    // upload's acceptance); an older service's builds count from when this
    // job began following. The build time-out bounds this job's wait.
    const qint64 waited = m_buildClock.elapsed() / 1000;
    const QJsonValue serviceSeconds = result.value(QStringLiteral("seconds"));
    const qint64 seconds = serviceSeconds.isDouble() && serviceSeconds.toDouble() >= 0
        ? qint64(serviceSeconds.toDouble())
        : waited;
    const qint64 ahead = buildsAhead(m_status, result);
    enter(Phase::Building,
        QStringLiteral("%1 (%2%3 s)")
            .arg(m_status, ahead < 0 ? QString() : QStringLiteral("%1 ahead, ").arg(ahead))
            .arg(seconds));
    // A failed or cancelled build leaves nothing to fetch or to stop.
    m_remoteEnded = m_status != QLatin1String("queued") && m_status != QLatin1String("building")
        && m_status != QLatin1String("finished");
    if (m_status == QLatin1String("finished")) {
        appendLines(m_log.flush());
        m_pending.clear();
        const QJsonArray binaries = result.value(QStringLiteral("binaries")).toArray();
        for (const QJsonValue& name : binaries)
            m_pending << name.toString();
        // The figure the phase label shows; ki18n would group its digits.
        say(i18n("Build %1 finished (%2 s)", m_projectId, QString::number(seconds)));
        enter(Phase::Downloading, QStringLiteral("downloading"));
        downloadNext();
        return;
    }
    if (m_status != QLatin1String("queued") && m_status != QLatin1String("building")) {
        appendLines(m_log.flush());
        fail({ Failure::BuildFailed,
            QStringLiteral("build %1 %2: %3")
                .arg(m_projectId, m_status.isEmpty() ? i18n("has no state") : m_status,
                    failureSummary(m_logLines.join(QLatin1Char('\n')))) });
        return;
    }
    if (waited >= m_connection->settings().buildTimeoutSec) {
        fail({ Failure::BuildFailed,
            QStringLiteral("build %1 still %2 after %3 s; it goes on at the service: %4")
                .arg(m_projectId, m_status)
                .arg(waited)
                .arg(fetchAgainHint()) });
        return;
    }
    // At once after a change; a service that answered without one, and
    // without waiting, is asked again a second after the last question.
    m_pollTimer->start(changed ? 0 : int(qMax<qint64>(0, kPollIntervalMsec - m_asked.elapsed())));
}

void RemoteBuildJob::downloadNext()
{
    if (m_pending.isEmpty()) {
        succeed();
        return;
    }
    if (!m_incoming) {
        m_incoming = std::make_unique<QTemporaryDir>(QDir(m_buildsPath).filePath(QStringLiteral(".kdevzelbuild-XXXXXX")));
        if (!m_incoming->isValid()) {
            m_incoming.reset();
            fail({ Failure::Download,
                i18n("cannot write into the builds folder %1", m_buildsPath) });
            return;
        }
    }
    const QString name = m_pending.takeFirst();
    const QString url = m_connection->serviceUrl(QStringLiteral("/download?project=")) + percentEncoded(m_projectId)
        + QStringLiteral("&file=") + percentEncoded(name);
    const QString into = m_incoming->path();
    auto* client = m_connection->client();
    m_connection->callSignedIn(this, [client, url, into](int id) { client->downloadBinary(id, url, into); },
        [this, name](const ServiceAnswer& answer) { downloaded(name, answer); }, [this](const Verdict& v) { fail(v); },
        ServiceConnection::Transfer::Download, [this](qint64 done, qint64 total) { reportProgress(done, total); });
}

void RemoteBuildJob::downloaded(const QString& name, const ServiceAnswer& answer)
{
    if (m_ended)
        return;
    if (answer.errorCode == Error::FileSave) {
        fail({ Failure::Download,
            i18n("cannot save %1 into %2; the disk may be full", name, m_buildsPath) });
        return;
    }
    if (failedWith(answer, i18n("downloading %1", name), false))
        return;
    const QStringList arrived = QDir(m_incoming->path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    if (arrived.size() != 1) {
        fail({ Failure::Download, i18n("the download of %1 left no file", name) });
        return;
    }
    const QString fileName = utf8FromByteText(arrived.first());
    const QString source = m_incoming->filePath(arrived.first());
    if (!isSafeFileName(fileName)) {
        QFile::remove(source);
        fail({ Failure::Download, QStringLiteral("the build service named the download '%1'; no file whose name starts "
                                                 "with a dot or holds control characters is kept").arg(fileName.simplified()) });
        return;
    }
    const QString saved = QFileInfo(freePath(QDir(m_buildsPath), fileName, NumberBefore::FirstDot))
                              .absoluteFilePath();
    QString reason;
    if (!moveIntoPlace(source, saved, reason)) {
        fail({ Failure::Download, i18n("cannot save %1: %2", saved, reason) });
        return;
    }
    say(i18n("Downloaded %1 (%2)", saved, humanSize(QFileInfo(saved).size())));
    m_saved << saved;
    downloadNext();
}

void RemoteBuildJob::succeed()
{
    m_incoming.reset();
    m_ended = true;
    enter(Phase::Done, QStringLiteral("done"));
    endStatus();
    say(m_saved.isEmpty() ? i18n("Remote build done; the build produced no files")
                          : i18n("Remote build done; the result is in %1", m_buildsPath));
    m_model->ensureAllDone();
    emitResult();
}

bool RemoteBuildJob::failedWith(
    const ServiceAnswer& answer, const QString& action, bool wantsJson, const QString& addition)
{
    Verdict verdict = verdictOf(
        answer, { QStringLiteral("build service"), action, wantsJson }, m_connection->settings());
    if (!verdict.failed())
        return false;
    verdict.text += addition;
    fail(verdict);
    return true;
}

void RemoteBuildJob::fail(const Verdict& verdict)
{
    if (m_ended)
        return;
    m_ended = true;
    m_failure = verdict.failure;
    removeScratch();
    m_incoming.reset();
    const QString text = i18n("Remote build failed: %1", verdict.text);
    for (const QString& line : text.split(QLatin1Char('\n')))
        say(line);
    endStatus();
    emit showErrorMessage(i18n("Remote build of %1 failed", m_project.name), 10);
    m_model->ensureAllDone();
    setError(FailedShownError);
    setErrorText(text);
    emitResult();
}

void RemoteBuildJob::removeScratch()
{
    // A packing run still going writes into the scratch folder: it goes once the run has ended.
    if (m_stageCancelled)
        m_stageCancelled->store(true);
    if (m_packing && m_packer && m_scratch) {
        ZelBuild* packer = m_packer;
        std::shared_ptr<QTemporaryDir> scratch = std::move(m_scratch);
        packer->setParent(nullptr);
        auto drop = [packer, scratch]() mutable {
            scratch.reset();
            packer->deleteLater();
        };
        connect(packer, &ZelBuild::processFinished, packer, drop);
        connect(packer, &ZelBuild::processFailed, packer, drop);
        disconnect(packer, nullptr, this, nullptr);
        packer->cancel();
        return;
    }
    m_scratch.reset();
}

bool RemoteBuildJob::doKill()
{
    if (m_ended)
        return true;
    m_ended = true;
    endStatus();
    m_pollTimer->stop();
    m_connection->cancelFor(this);
    removeScratch();
    m_incoming.reset();
    if (m_phase == Phase::Building)
        say(i18n("Stopped following build %1; it goes on at the service. %2.", m_projectId,
            fetchAgainHint()));
    else if (m_phase == Phase::Downloading)
        say(i18n("Remote build stopped while downloading the result of build %1; Run > Fetch Remote Build "
                 "Result fetches it again.",
            m_projectId));
    else
        say(i18n("Remote build stopped while %1; scratch files removed",
            objectName().section(QStringLiteral(": "), 1)));
    m_model->ensureAllDone();
    return true;
}
