#include "buildcommand.h"

#include "console.h"
#include "downloader.h"
#include "follower.h"
#include "humansize.h"
#include "options.h"
#include "serviceaddress.h"
#include "session.h"
#include "workspacekey.h"

#include <zelbuild.h>
#include <zelnetworkaccessmanager.h>
#include <zelprojectindex.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QSaveFile>

using namespace ZelNameSpace::Internal;

namespace {

// The project's workspace key, kept in the project's .zel folder (which the
// packing leaves out): its name and a random id, made on the first build.
QString workspaceKey(const QString& root, const QString& projectName, QString& problem)
{
    const QString path = root + QLatin1Char('/') + QLatin1String(kWorkspaceStateFolder) + QStringLiteral("/workspace");
    QFile kept(path);
    if (kept.open(QIODevice::ReadOnly)) {
        const QString key = QString::fromUtf8(kept.readAll()).trimmed();
        if (!key.isEmpty())
            return key;
    }
    const QString key = newWorkspaceKey(projectName);
    QSaveFile file(path);
    if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly) || file.write(key.toUtf8() + '\n') < 0
        || !file.commit()) {
        problem = QStringLiteral("cannot keep the workspace key in %1: %2").arg(path, file.errorString());
        return QString();
    }
    return key;
}

} // namespace

BuildCommand::BuildCommand(Session& session, QObject* parent)
    : Command(session, QStringLiteral("build"), parent)
{
}

QString BuildCommand::interruptedNote() const
{
    // Sent, not yet answered: the service may be unpacking it into a build already.
    if (m_projectId.isEmpty() && m_uploadSent)
        return QStringLiteral("the service may have started a build of %1 before the upload's answer: zel list "
                              "shows it, then zel status ID --follow, zel download ID, zel cancel ID")
            .arg(m_projectName);
    if (m_projectId.isEmpty())
        return QString();
    return QStringLiteral("build %1 goes on at the service: zel status %1 --follow, zel download %1, zel cancel %1")
        .arg(m_projectId);
}

void BuildCommand::begin()
{
    if (!prepare())
        return;
    // Placed after prepare, so a dry run reports the same problems in the project, and before the
    // sign-in, so it needs no service.
    if (m_options.dryRun) {
        listDryRun();
        return;
    }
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
    if (!m_options.dryRun && !prepareBuildsFolder(m_options.buildsDir, problem)) {
        finish(ExitDownload, problem);
        return false;
    }
    m_project = listProjectFiles(folder.absoluteFilePath(), m_options.excludes, m_options.buildsDir);
    m_projectName = QFileInfo(m_project.root).fileName();
    for (const QString& warning : packingWarnings(m_project, QStringLiteral("--exclude")))
        m_console.warning(warning);
    const QString refusal = packingRefusal(m_project, QStringLiteral("--exclude PATTERN"));
    if (!refusal.isEmpty()) {
        finish(ExitPacking, refusal);
        return false;
    }
    // Proven usable now, made again when packing begins.
    if (!m_options.dryRun && m_session.scratchFolder(problem).isEmpty()) {
        finish(ExitPacking, problem);
        return false;
    }
    m_session.removeScratch();
    return true;
}

namespace {

// A name as one line of the listing: in double quotes with C escapes when it
// holds a line break, another control character, a quote or a backslash, or
// begins or ends with a blank; as it is otherwise.
QString listedName(const QString& name)
{
    bool plain = !name.startsWith(QLatin1Char(' ')) && !name.endsWith(QLatin1Char(' '));
    for (const QChar c : name)
        plain = plain && c.category() != QChar::Other_Control && c != QLatin1Char('"') && c != QLatin1Char('\\');
    if (plain)
        return printable(name);
    QString quoted = QStringLiteral("\"");
    for (const QChar c : name) {
        if (c == QLatin1Char('\n'))
            quoted += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            quoted += QStringLiteral("\\t");
        else if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\') + QString(c);
        else if (c.category() == QChar::Other_Control)
            quoted += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            quoted += c;
    }
    return printable(quoted) + QLatin1Char('"');
}

} // namespace

void BuildCommand::listDryRun()
{
    const QDir root(m_project.root);
    QJsonArray files;
    for (const QString& file : m_project.files) {
        const qint64 size = QFileInfo(QFileInfo(file).canonicalFilePath()).size();
        m_console.output(QStringLiteral("%1  %2").arg(humanSize(size), 10).arg(listedName(root.relativeFilePath(file))));
        files.append(QJsonObject { { QStringLiteral("path"), root.relativeFilePath(file) },
                                   { QStringLiteral("bytes"), size } });
    }
    m_console.info(
        QStringLiteral("%1 of %2 (%3) would be packed; nothing was sent")
            .arg(counted(m_project.files.size(), QStringLiteral("file"), QStringLiteral("files")),
                m_projectName, humanSize(m_project.bytes)));
    // The library names an archive's entries by the paths it is given, absolute ones included.
    m_console.info(QStringLiteral("the archive names each entry by its absolute path below %1; the service "
                                    "builds from the paths below the project's folder")
                         .arg(m_project.root));
    m_result.insert(QStringLiteral("files"), files);
    m_result.insert(QStringLiteral("bytes"), m_project.bytes);
    finish(ExitOk);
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
    m_console.info(QStringLiteral("target: %1").arg(chosen->title));
    m_console.detail(QStringLiteral("selection: %1").arg(chosen->selection));
    m_uploadUrl = m_session.serviceUrl(QStringLiteral("/upload?")) + chosen->selection
        + configureQuery(m_options.buildType, m_options.cmakeOptions);
    askForWorkspace();
}

// A clean build sends the whole project into fresh folders; otherwise the
// build goes into the project's workspace, with only what changed since the
// file list the service keeps of it. Linked files are packed from a copy,
// and a copy is always sent whole.
void BuildCommand::askForWorkspace()
{
    m_sendUrl = m_uploadUrl;
    if (m_options.clean || !m_project.linkedFiles.isEmpty()) {
        packWhole();
        return;
    }
    QString problem;
    m_workspaceKey = workspaceKey(m_project.root, m_projectName, problem);
    if (m_workspaceKey.isEmpty()) {
        m_console.warning(problem + QStringLiteral("; the whole project is sent"));
        packWhole();
        return;
    }
    m_sendUrl += QStringLiteral("&workspace=") + percentEncoded(m_workspaceKey);
    m_console.detail(QStringLiteral("workspace: %1").arg(m_workspaceKey));
    auto* client = m_session.client();
    const QString url = m_session.serviceUrl(QStringLiteral("/workspace?key=")) + percentEncoded(m_workspaceKey);
    m_session.call(
        this, [client, url](int id) { client->get(id, url); },
        [this](const Answer& answer) { workspaceListed(answer); });
}

// Any answer but a file list (an older service, a workspace it removed)
// means the whole project goes into the workspace.

void BuildCommand::workspaceListed(const Answer& answer)
{
    ZelProjectIndex index(m_project.root,
                          m_project.root + QLatin1Char('/') + QLatin1String(kWorkspaceStateFolder) + QStringLiteral("/index"));
    ZelProjectIndex::Delta delta;
    QString problem;
    if (answer.httpStatus != 200 || !index.refresh(m_project.files, &problem)
        || !index.delta(answer.message.toLatin1(), &delta)) {
        if (!problem.isEmpty())
            m_console.warning(problem + QStringLiteral("; the whole project is sent"));
        packWhole();
        return;
    }
    const QString query = deltaQuery(delta.base, delta.gone);
    if (query.isEmpty()) {
        packWhole();
        return;
    }
    m_delta = true;
    m_changedFiles = delta.changed;
    m_goneFiles = delta.gone.size();
    m_sendUrl += query;
    pack(delta.files, QStringLiteral("%1 of %2 (%3), %4 gone")
                          .arg(counted(delta.changed, QStringLiteral("changed file"), QStringLiteral("changed files")),
                               m_projectName, humanSize(delta.bytes))
                          .arg(delta.gone.size()));
}

void BuildCommand::packWhole()
{
    m_delta = false;
    QStringList files = m_project.files;
    if (!m_project.linkedFiles.isEmpty()) {
        QString problem;
        const QString scratch = m_session.scratchFolder(problem);
        files.clear();
        if (scratch.isEmpty()
            || !stageProject(m_project, scratch + QStringLiteral("/stage/") + m_projectName, files, problem)) {
            finish(ExitPacking, problem);
            return;
        }
    }
    pack(files, QStringLiteral("%1 of %2 (%3)")
                    .arg(counted(files.size(), QStringLiteral("file"), QStringLiteral("files")), m_projectName,
                         humanSize(m_project.bytes)));
    for (const QString& file : m_project.files)
        m_console.detail(QStringLiteral("  ") + QDir(m_project.root).relativeFilePath(file));
}

void BuildCommand::pack(const QStringList& files, const QString& what)
{
    m_console.step(QStringLiteral("pack"));
    QString problem;
    const QString scratch = m_session.scratchFolder(problem);
    if (scratch.isEmpty()) {
        finish(ExitPacking, problem);
        return;
    }
    m_console.info(QStringLiteral("packing ") + what);
    m_zipPath = scratch + QLatin1Char('/') + m_projectName + QStringLiteral(".zip");
    delete m_packer;
    m_packer = new ZelBuild(m_sendUrl, this);
    connect(m_packer, &ZelBuild::processFinished, this,
            [this](const QString&, const QString& zip) { packed(zip); });
    connect(m_packer, &ZelBuild::processFailed, this, [this](const QString& message) {
        finish(ExitPacking, QStringLiteral("packing %1 failed: %2").arg(m_projectName, message));
    });
    connect(m_packer, &ZelBuild::progress, this,
            [this](qint64 done, qint64 total) { m_console.progress(QStringLiteral("packing "), done, total); });
    m_packer->startProcess(scratch, m_projectName, files);
}

// Checks the finished archive, since only its compressed size counts against the limit. A limit of
// 0 or less means none is known, and the archive is then sent unchecked; one of exactly the limit
// is sent too.
void BuildCommand::packed(const QString& zipFileName)
{
    const qint64 size = QFileInfo(zipFileName).size();
    m_console.progressDone(QStringLiteral("packed %1").arg(QFileInfo(zipFileName).fileName()), size);
    // The service answers a body over its limit at once and closes the
    // connection, which Qt reports as a broken connection and sends again.
    if (m_uploadLimit > 0 && size > m_uploadLimit) {
        // This path never reaches uploaded, which otherwise removes the archive.
        m_session.removeScratch();
        finish(ExitProtocol, overLimit(size, m_uploadLimit));
        return;
    }
    upload(zipFileName);
}

QString BuildCommand::overLimit(qint64 size, qint64 limit) const
{
    // All four values go into one arg call, which replaces in a single pass, so a "%2" inside a
    // project name stays as it is. When no limit is known, %3 becomes empty and the sentence still
    // reads well.
    return QStringLiteral("the archive of %1 (%2) exceeds the build service's upload limit%3; nothing was built. "
                          "Leave out generated or large files with --exclude PATTERN (zel build %4 --dry-run "
                          "lists what is packed)")
        .arg(m_projectName, humanSize(size),
             limit > 0 ? QStringLiteral(" (%1)").arg(humanSize(limit)) : QString(), m_options.projectDir);
}

void BuildCommand::upload(const QString& zipFileName)
{
    m_console.step(QStringLiteral("upload"));
    m_uploadSent = true;
    const qint64 size = QFileInfo(zipFileName).size();
    auto* client = m_session.client();
    m_session.call(
        this, [this, client, zipFileName](int id) { client->sendZipToRemoteCompiler(id, m_sendUrl, zipFileName); },
        [this, size](const Answer& answer) { uploaded(answer, size); }, Session::Transfer::Upload);
}

void BuildCommand::uploaded(const Answer& answer, qint64 size)
{
    // The archive has done its work; it does not stay on disk for the build.
    m_session.removeScratch();
    m_uploadSent = false;
    if (answer.httpStatus == 409 && m_delta) {
        m_console.info(QStringLiteral("the build service no longer has the workspace's files (%1); sending the whole "
                                      "project")
                           .arg(serviceText(answer)));
        m_sendUrl = m_uploadUrl + QStringLiteral("&workspace=") + percentEncoded(m_workspaceKey);
        packWhole();
        return;
    }
    if (answer.httpStatus == 413) {
        finish(ExitProtocol, overLimit(size, m_uploadLimit));
        return;
    }
    if (answer.httpStatus == 400) {
        const BuildState refused = buildStateOf(answer);
        const QString reason = refused.log.isEmpty() ? serviceText(answer) : refused.log;
        // Too large unpacked is the size limit's, as too large packed is the upload limit's.
        if (reason.contains(QLatin1String("unpacks to more than the size limit"))) {
            finish(ExitProtocol, QStringLiteral("the build service refused the archive of %1: %2; nothing was built. "
                                                "Leave out generated or large files with --exclude PATTERN (zel "
                                                "build %3 --dry-run lists what is packed)")
                                     .arg(m_projectName, reason.trimmed().section(QStringLiteral("archive refused: "), -1),
                                          m_options.projectDir));
            return;
        }
        finish(ExitBuildFailed, QStringLiteral("the build service refused the upload (HTTP 400): %1").arg(reason.trimmed()));
        return;
    }
    const Purpose purpose { QStringLiteral("build service"), QStringLiteral("uploading the project") };
    if (answer.httpStatus == 0 && answer.transportError == QNetworkReply::RemoteHostClosedError) {
        // An older service publishes no limit and closes on a body over it.
        finish(ExitUnreachable, verdictOf(answer, purpose, m_options).text
                                    + QStringLiteral("; a service also closes the connection so on an archive over "
                                                     "its upload limit (this one is %1)")
                                          .arg(humanSize(size)));
        return;
    }
    if (failed(answer, purpose))
        return;
    const BuildState state = buildStateOf(answer);
    if (state.projectId.isEmpty()) {
        finish(ExitProtocol, QStringLiteral("the build service accepted the upload but named no project"));
        return;
    }
    m_console.info(m_delta ? QStringLiteral("sent %1, %2%3")
                                 .arg(counted(m_changedFiles, QStringLiteral("changed file"),
                                              QStringLiteral("changed files")),
                                      humanSize(size),
                                      m_goneFiles > 0 ? QStringLiteral(" (%1 gone)").arg(m_goneFiles) : QString())
                           : QStringLiteral("sent the whole project, %1").arg(humanSize(size)));
    m_result.insert(QStringLiteral("sent"), QJsonObject { { QStringLiteral("delta"), m_delta },
                                                          { QStringLiteral("changedFiles"), m_changedFiles },
                                                          { QStringLiteral("goneFiles"), m_goneFiles },
                                                          { QStringLiteral("bytes"), size } });
    m_projectId = state.projectId;
    m_result.insert(QStringLiteral("project"), m_projectId);
    m_console.started(
        m_projectId, state.isQueued() ? state.described() : QStringLiteral("started"));
    m_console.step(QStringLiteral("build"));
    auto* follower = new Follower(*this, m_session, m_projectId, m_project.root, this);
    follower->knowState(state);
    follower->start([this](const BuildState& state) { ended(state); });
}

void BuildCommand::ended(const BuildState& state)
{
    // Recorded before the outcome is judged, so the result carries the status of a failed build
    // too.
    m_result.insert(QStringLiteral("status"), state.status);
    // Only this one status leads to a download; any other, an empty one included, ends as a failed
    // build.
    if (state.status == QLatin1String("finished")) {
        download(state.binaries);
        return;
    }
    auto* follower = findChild<Follower*>();
    // The follower was given the project's root and adapts the log; without a follower the log is
    // used as the service sent it.
    const QString log = follower ? follower->localised(state.log) : state.log;
    // For project 42 with an empty status the text begins "build 42 has no state:".
    finish(ExitBuildFailed, QStringLiteral("build %1 %2: %3")
                                .arg(m_projectId, state.status.isEmpty() ? QStringLiteral("has no state") : state.status,
                                     failureSummary(log)));
}

void BuildCommand::download(const QStringList& binaries)
{
    auto* downloader = new Downloader(*this, m_session, this);
    // The command stays unfinished until the downloader calls back with the paths. They go into
    // the result before finish, in the same order as in listDryRun.
    downloader->start(m_projectId, binaries, [this](const QJsonArray& paths) {
        m_result.insert(QStringLiteral("binaries"), paths);
        finish(ExitOk);
    });
}
