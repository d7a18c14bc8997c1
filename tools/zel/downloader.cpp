#include "downloader.h"

#include "command.h"
#include "console.h"
#include "downloadedfile.h"
#include "serviceaddress.h"
#include "servicetext.h"
#include "session.h"

#include <zelnetworkaccessmanager.h>
#include <zelresponse.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

using namespace ZelNameSpace::Internal;

namespace {

// An archive of nothing is its end record alone.
const qint64 kEmptyZipSize = 22;

// The test for a leading dot also refuses "." and "..". A name that printable() would change is
// refused, not altered: "a.zip" passes, ".a.zip" and "a/b.zip" do not.
bool isSafeName(const QString& name)
{
    return !name.isEmpty() && !name.startsWith(QLatin1Char('.')) && printable(name) == name
        && !name.contains(QLatin1Char('/'));
}

// Called after a save has failed, to find a reason for the message: if no new file can be made in
// the folder, that error is the reason; if one can, permissions are not the cause.
QString writeFailureReason(const QString& dir)
{
    QTemporaryFile probe(dir + QStringLiteral("/.zel-probe-XXXXXX"));
    if (!probe.open())
        return probe.errorString();
    return QStringLiteral("the disk may be full");
}

} // namespace

bool prepareBuildsFolder(const QString& dir, QString& error)
{
    if (!QDir().mkpath(dir)) {
        error = QStringLiteral("cannot create the builds folder %1; pick another with --builds").arg(dir);
        return false;
    }
    // mkpath() also succeeds for a folder that already exists, which does not show that it can be
    // written. The probe file is deleted when it goes out of scope.
    QTemporaryFile probe(dir + QStringLiteral("/.zel-probe-XXXXXX"));
    if (!probe.open()) {
        error = QStringLiteral("cannot write into the builds folder %1 (%2); pick another with --builds")
                    .arg(dir, probe.errorString());
        return false;
    }
    return true;
}

Downloader::Downloader(Command& command, Session& session, QObject* parent)
    : QObject(parent)
    , m_command(command)
    , m_session(session)
{
}

void Downloader::start(const QString& projectId, const QStringList& binaries,
                       const std::function<void(const QJsonArray&)>& done)
{
    m_projectId = projectId;
    m_pending = binaries;
    m_done = done;
    QString problem;
    m_incoming = m_session.incomingFolder(problem);
    if (m_incoming.isEmpty()) {
        m_command.finish(ExitDownload, problem);
        return;
    }
    m_session.console().step(QStringLiteral("download"));
    downloadNext();
}

void Downloader::downloadNext()
{
    if (m_pending.isEmpty()) {
        m_session.removeScratch();
        // One empty archive among several is enough to fail here. The files saved so far stay in
        // the builds folder.
        if (m_emptyResult && m_session.options().strict) {
            m_command.finish(ExitBuildFailed, QStringLiteral("the build produced no files (--strict)"));
            return;
        }
        m_done(m_saved);
        return;
    }
    const QString name = m_pending.takeFirst();
    const QString url = m_session.serviceUrl(QStringLiteral("/download?project=")) + percentEncoded(m_projectId)
        + QStringLiteral("&file=") + percentEncoded(name);
    const QString into = m_incoming;
    auto* client = m_session.client();
    m_session.call(
        this, [client, url, into](int id) { client->downloadBinary(id, url, into); },
        [this, name](const Answer& answer) { arrived(name, answer); }, Session::Transfer::Download);
}

void Downloader::arrived(const QString& name, const Answer& answer)
{
    const QString builds = m_session.options().buildsDir;
    if (answer.errorCode == Error::FileSave) {
        m_command.finish(ExitDownload, QStringLiteral("cannot save %1 into %2: %3")
                                           .arg(name, builds, writeFailureReason(m_incoming)));
        return;
    }
    if (m_command.failed(answer, { QStringLiteral("build service"), QStringLiteral("downloading %1").arg(name), false }))
        return;
    const QStringList arrivedFiles = QDir(m_incoming).entryList(QDir::Files | QDir::Hidden | QDir::System);
    if (arrivedFiles.size() != 1) {
        m_command.finish(ExitDownload, QStringLiteral("the download of %1 left no file").arg(name));
        return;
    }
    // --strict: an empty result fails the build and is not saved either.
    const QString incoming = QDir(m_incoming).filePath(arrivedFiles.first());
    if (m_session.options().strict && isEmptyArchive(incoming)) {
        warnWhenEmpty(incoming);
        QFile::remove(incoming);
        m_session.removeScratch();
        m_command.finish(ExitBuildFailed, QStringLiteral("the build produced no files (--strict); %1 was not saved")
                                              .arg(printable(utf8FromByteText(arrivedFiles.first()))));
        return;
    }
    QString saved;
    if (!keep(arrivedFiles.first(), saved))
        return;
    m_session.console().progressDone(
        QStringLiteral("downloaded %1").arg(saved), QFileInfo(saved).size(), saved);
    warnWhenEmpty(saved);
    m_saved.append(saved);
    downloadNext();
}

// False means that the command is already finished and the caller must just return. The source is
// addressed by the name found on disk, the target by its converted and checked form.
bool Downloader::keep(const QString& downloaded, QString& saved)
{
    const QString source = QDir(m_incoming).filePath(downloaded);
    const QString name = utf8FromByteText(downloaded);
    if (!isSafeName(name)) {
        QFile::remove(source);
        m_command.finish(ExitDownload, QStringLiteral("the build service named the download '%1'; zel keeps no "
                                                      "file whose name starts with a dot or holds control "
                                                      "characters")
                                           .arg(printable(name)));
        return false;
    }
    const QDir builds(m_session.options().buildsDir);
    saved = m_session.options().force ? builds.filePath(name)
                                      : freePath(builds, name, NumberBefore::LastDot);
    // The builds folder may be given as a relative path; the paths handed to done() are absolute.
    saved = QFileInfo(saved).absoluteFilePath();
    QString reason;
    if (!moveIntoPlace(source, saved, reason)) {
        m_command.finish(ExitDownload, QStringLiteral("cannot save %1: %2").arg(saved, reason));
        return false;
    }
    return true;
}

bool Downloader::isEmptyArchive(const QString& path)
{
    QFile file(path);
    return file.size() == kEmptyZipSize && file.open(QIODevice::ReadOnly) && file.read(4).startsWith("PK\x05\x06");
}

void Downloader::warnWhenEmpty(const QString& path)
{
    if (!isEmptyArchive(path))
        return;
    m_emptyResult = true;
    m_session.console().warning(
        QStringLiteral("%1 holds no files; does the project install anything "
                       "(CMake install() rules)?")
            .arg(QFileInfo(path).fileName()));
}
