#ifndef ZELBUILD_H
#define ZELBUILD_H

#include "zelapi_export.h"

#include <QObject>
#include <QQueue>
#include <QStringList>

namespace ZelNameSpace {
namespace Internal {

class ZelZipper;

// Packs a project's files into projectPath + "/" + projectName (".zip"
// appended when missing) on the zipper's thread, then reports the archive
// path with the build service URL, or the failure text.
//
// Every startProcess() gets exactly one of the two signals, in call order: a
// call while a run is in progress is queued and started once the signal of
// the run before it has been emitted. Destroying the object waits for a
// running job; runs still queued then are dropped without a signal.
class ZELAPI_EXPORT ZelBuild : public QObject
{
    Q_OBJECT

public:
    ZelBuild(const QString& bUrl, QObject* parent);
    ~ZelBuild() override;

    void startProcess(
        const QString& projectPath, const QString& projectName, const QStringList& fileList);

signals:
    void processFinished(const QString& buildUrl, const QString& zipFileName);
    void processFailed(const QString& eMsg);

private slots:
    void zippingFinished();

private:
    struct PendingRun
    {
        QString archivePath;
        QStringList files;
    };

    void startNextRun();

    ZelZipper* m_zipper;
    QString m_buildUrl;
    QQueue<PendingRun> m_pendingRuns;
    bool m_runInProgress;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELBUILD_H
