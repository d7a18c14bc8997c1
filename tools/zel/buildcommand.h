#ifndef ZEL_BUILDCOMMAND_H
#define ZEL_BUILDCOMMAND_H

#include "command.h"
#include "projectfiles.h"

namespace ZelNameSpace {
namespace Internal {
class ZelBuild;
}
} // namespace ZelNameSpace

// zel build DIR: check the folders, sign in, pick the target, ask the
// service for the project's workspace and pack what changed since (or the
// whole project) on the library's worker thread, upload, follow the build,
// download.
class BuildCommand : public Command
{
    Q_OBJECT

public:
    explicit BuildCommand(Session& session, QObject* parent = nullptr);

protected:
    void begin() override;
    QString interruptedNote() const override;

private:
    bool prepare();
    void listDryRun();
    void chooseTarget(const QList<Target>& targets);
    void askForWorkspace();
    void workspaceListed(const Answer& answer);
    void packWhole();
    void pack(const QStringList& files, const QString& what);
    void packed(const QString& zipFileName);
    void upload(const QString& zipFileName);
    void uploaded(const Answer& answer, qint64 size);
    void ended(const BuildState& state);
    void download(const QStringList& binaries);
    QString overLimit(qint64 size, qint64 limit) const;

    ProjectFiles m_project;
    QString m_projectName;
    QString m_uploadUrl;
    // Where this upload goes: the upload address, with the workspace and a delta's parameters.
    QString m_sendUrl;
    QString m_workspaceKey;
    // The upload is a delta of so many changed and gone files.
    bool m_delta = false;
    int m_changedFiles = 0;
    int m_goneFiles = 0;
    QString m_projectId;
    bool m_uploadSent = false;  // an upload the service has not answered yet
    QString m_zipPath;
    ZelNameSpace::Internal::ZelBuild* m_packer = nullptr;
};

#endif // ZEL_BUILDCOMMAND_H
