#ifndef ZELBUILD_REMOTEBUILDJOB_H
#define ZELBUILD_REMOTEBUILDJOB_H

#include "buildlog.h"
#include "projectfiles.h"
#include "retrypacing.h"
#include "settings.h"
#include "verdict.h"

#include <interfaces/istatus.h>
#include <outputview/outputjob.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QStringList>

#include <atomic>
#include <memory>

class QTemporaryDir;
class QTimer;
class ServiceConnection;
struct ServiceAnswer;

namespace KDevelop {
class OutputModel;
}

namespace ZelNameSpace {
namespace Internal {
class ZelBuild;
}
} // namespace ZelNameSpace

// The project a remote build is for.
struct RemoteProject
{
    QString name;
    QString root;
    ProjectSettings settings;
    // The whole project into fresh folders, not into its workspace.
    bool clean = false;
};

// One remote build session as a KDevelop job: sign in, choose the target,
// pack on the library's worker thread, upload, follow the build log into
// the Build output view, download the result into the builds folder. Each
// step starts one library call and names the step that takes its answer;
// nothing waits. Stop (kill) ends the phase the job is in.
class RemoteBuildJob : public KDevelop::OutputJob, public KDevelop::IStatus
{
    Q_OBJECT
    Q_INTERFACES(KDevelop::IStatus)
    // Read by tests and scripts through the meta-object, as the job's class is
    // the plug-in's own.
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QString scratchFolder READ scratchFolder)
    Q_PROPERTY(QString projectId READ projectId)
    Q_PROPERTY(QStringList savedFiles READ savedFiles)
    Q_PROPERTY(QStringList packedFiles READ packedFiles)
    Q_PROPERTY(int failure READ failureCode)

public:
    enum class Phase { Idle, SigningIn, Targets, Packing, Uploading, Building, Downloading, Done };
    Q_ENUM(Phase)

    RemoteBuildJob(ServiceConnection* connection, const RemoteProject& project, QObject* parent = nullptr);
    ~RemoteBuildJob() override;

    void start() override;
    // Follows a build the service already has, from its state on, and
    // fetches its result: no packing, no upload.
    void resumeBuild(const QString& projectId) { m_resumeId = projectId; }
    // The build this job started or followed may still be had at the
    // service (the job was stopped or gave up on it before its result was in).
    bool leftAtService() const { return !m_projectId.isEmpty() && m_phase != Phase::Done && !m_remoteEnded; }
    // Settings that cannot be used: the job ends with this verdict as it starts.
    void setInitialFailure(const Verdict& verdict) { m_initialFailure = verdict; }

    QString projectName() const { return m_project.name; }
    Phase phase() const { return m_phase; }
    Failure failure() const { return m_failure; }
    int failureCode() const { return int(m_failure); }
    QString projectId() const { return m_projectId; }
    QStringList savedFiles() const { return m_saved; }
    // The paths below the project of what was packed, once packing has begun.
    QStringList packedFiles() const { return m_packed; }
    // The folder for this job's scratch files (the archive on its way out).
    QString scratchFolder() const;
    KDevelop::OutputModel* outputModel() const { return m_model; }

    QString statusName() const override;

signals:
    void phaseChanged(RemoteBuildJob::Phase phase);
    // KDevelop::IStatus: what the main window's status bar shows of the build.
    void clearMessage(KDevelop::IStatus* status) override;
    void showMessage(KDevelop::IStatus* status, const QString& message, int timeout = 0) override;
    void showErrorMessage(const QString& message, int timeout = 0) override;
    void hideProgress(KDevelop::IStatus* status) override;
    void showProgress(KDevelop::IStatus* status, int minimum, int maximum, int value) override;

protected:
    bool doKill() override;

private:
    void begin();
    bool prepare();
    bool prepareBuildsFolder();
    void resume();
    bool retryLater(const ServiceAnswer& answer);
    void chooseTarget(const ServiceAnswer& answer);
    void askForWorkspace();
    void workspaceListed(const ServiceAnswer& answer);
    void pack();
    void stage();
    void startPacker(const QStringList& files);
    void packed(const QString& zipFileName);
    void upload(const QString& zipFileName);
    void uploaded(const ServiceAnswer& answer);
    void poll();
    void follow(const ServiceAnswer& answer);
    void downloadNext();
    void downloaded(const QString& name, const ServiceAnswer& answer);
    void succeed();

    void enter(Phase phase, const QString& label);
    void reportProgress(qint64 done, qint64 total);
    // The status bar's line: the phase, and a bar while bytes move.
    void showStatus(const QString& label, bool withProgress);
    void endStatus();
    void appendLines(const QStringList& lines);
    void say(const QString& line);
    // The verdict on an answer, failing the job with it (the addition after its text).
    bool failedWith(const ServiceAnswer& answer, const QString& action, bool wantsJson = true,
        const QString& addition = QString());
    void fail(const Verdict& verdict);
    void removeScratch();

    ServiceConnection* m_connection;
    RemoteProject m_project;
    KDevelop::OutputModel* m_model = nullptr;
    Phase m_phase = Phase::Idle;
    Failure m_failure = Failure::None;
    Verdict m_initialFailure;
    bool m_ended = false;
    bool m_packing = false;
    ProjectFiles m_files;
    QStringList m_packed;
    qint64 m_archiveBytes = 0;
    bool m_delta = false;
    int m_changedFiles = 0;
    QString m_buildsPath;
    QString m_uploadUrl;
    // Where this upload goes: the upload address, with the workspace and a delta's parameters.
    QString m_sendUrl;
    qint64 m_seenLogEnd = -1;
    QElapsedTimer m_asked;
    QString m_projectId;
    QString m_status;
    QStringList m_pending;
    QStringList m_saved;
    QStringList m_logLines;
    LogFollower m_log;
    QElapsedTimer m_buildClock;
    QElapsedTimer m_silentSince;
    RetryPacing m_retryPacing;
    QString m_resumeId;
    bool m_remoteEnded = false;
    QTimer* m_pollTimer;
    // Shared with a staging run on a worker thread, which may outlive a stop.
    std::shared_ptr<QTemporaryDir> m_scratch;
    std::shared_ptr<std::atomic<bool>> m_stageCancelled;
    std::unique_ptr<QTemporaryDir> m_incoming;
    QPointer<ZelNameSpace::Internal::ZelBuild> m_packer;
};

#endif // ZELBUILD_REMOTEBUILDJOB_H
