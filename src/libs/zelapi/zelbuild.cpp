#include "zelbuild.h"

#include "zellogging_p.h"
#include "zelzipper.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

namespace ZelNameSpace {
namespace Internal {

namespace {

// At most about ten progress reports a second.
const int ProgressInterval = 100;

// Written as Qt 5 prints a string list, ("a", "b"), in both builds: Qt 6
// would print QList("a", "b"). Quoting a hundred thousand paths takes longer
// than packing a good part of them, so only when the trace is on.
void traceFiles(const QStringList& files)
{
    if (!lcZelApi().isDebugEnabled())
        return;
    QString list;
    {
        QDebug quoted(&list);
        quoted.nospace() << '(';
        for (int i = 0; i < files.size(); ++i)
            quoted << (i > 0 ? ", " : "") << files.at(i);
        quoted << ')';
    }
    qCDebug(lcZelApi).noquote() << "sending files:" << list;
}

} // namespace

ZelBuild::ZelBuild(const QString& bUrl, QObject* parent)
    : QObject(parent)
    , m_zipper(new ZelZipper(this))
    , m_buildUrl(bUrl)
    , m_runInProgress(false)
    , m_reportingEnd(false)
    , m_cancelRequested(false)
    , m_cancelledQueuedRuns(0)
    , m_progressTimer(new QTimer(this))
    , m_reportedDone(-1)
    , m_reportedTotal(-1)
{
    connect(m_zipper, &QThread::finished, this, &ZelBuild::zippingFinished);
    m_progressTimer->setInterval(ProgressInterval);
    connect(m_progressTimer, &QTimer::timeout, this, &ZelBuild::reportProgress);
}

ZelBuild::~ZelBuild()
{
    m_zipper->wait();
}

void ZelBuild::startProcess(
    const QString& projectPath, const QString& projectName, const QStringList& fileList)
{
    const QString projectFolder = m_projectFolder.isEmpty() ? projectPath : m_projectFolder;
    m_pendingRuns.enqueue(
        { projectFolder, projectPath + QLatin1Char('/') + projectName, fileList });
    // While a run's end is being reported, the next run starts once that is done.
    if (!m_runInProgress && !m_reportingEnd)
        startNextRun();
}

void ZelBuild::setProjectFolder(const QString& folder)
{
    m_projectFolder = folder;
}

void ZelBuild::cancel()
{
    if (m_cancelRequested)
        return;
    // From a handler of the run that has just ended, only the runs queued
    // behind it are left to cancel; its archive is the host's.
    m_cancelledQueuedRuns = m_pendingRuns.size();
    if (!m_runInProgress)
        return;
    m_cancelRequested = true;
    m_progressTimer->stop();
    m_zipper->cancel();
}

void ZelBuild::startNextRun()
{
    if (m_pendingRuns.isEmpty())
        return;
    const PendingRun run = m_pendingRuns.dequeue();
    m_runInProgress = true;
    m_zipper->setFileName(run.archivePath);
    // An empty project path puts the archive at the root: every link that
    // leads somewhere leads inside it then.
    m_zipper->setProjectPath(run.projectFolder.isEmpty() ? QStringLiteral("/") : run.projectFolder);
    m_zipper->setFiles(run.files);
    traceFiles(run.files);
    m_reportedDone = -1;
    m_reportedTotal = -1;
    m_zipper->start(QThread::InheritPriority);
    m_progressTimer->start();
}

// The counters are read done first: the zipper raises the total before what
// is done, so the total read second is never the smaller.
void ZelBuild::reportProgress()
{
    const qint64 done = m_zipper->bytesDone();
    const qint64 total = m_zipper->bytesTotal();
    if (done == m_reportedDone && total == m_reportedTotal)
        return;
    m_reportedDone = done;
    m_reportedTotal = total;
    emit progress(done, total);
}

// The runs that were queued when cancel() came, each with its own signal;
// false when a receiver deleted this object meanwhile.
bool ZelBuild::failCancelledQueuedRuns()
{
    const QPointer<ZelBuild> alive(this);
    // Counted down before the signal: a handler may cancel again.
    while (m_cancelledQueuedRuns > 0) {
        --m_cancelledQueuedRuns;
        m_pendingRuns.dequeue();
        emit processFailed(ZelZipper::cancelledMessage());
        if (!alive)
            return false;
    }
    return true;
}

void ZelBuild::zippingFinished()
{
    m_progressTimer->stop();
    const QString emsg = m_zipper->errorMessage();
    // The run is over before its end is reported: a cancel() from the
    // handlers below must not reach into it.
    m_runInProgress = false;
    m_cancelRequested = false;
    m_reportingEnd = true;
    // A receiver may delete this object from within its slot.
    const QPointer<ZelBuild> alive(this);
    if (emsg.isEmpty()) {
        reportProgress();
        if (!alive)
            return;
        emit processFinished(m_buildUrl, m_zipper->fileName());
    } else {
        emit processFailed(emsg);
    }
    if (!alive || !failCancelledQueuedRuns())
        return;
    m_reportingEnd = false;
    startNextRun();
}

} // namespace Internal
} // namespace ZelNameSpace
