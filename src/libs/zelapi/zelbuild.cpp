#include "zelbuild.h"

#include "zellogging_p.h"
#include "zelzipper.h"

#include <QDebug>
#include <QPointer>

namespace ZelNameSpace {
namespace Internal {

namespace {

// Written as Qt 5 prints a string list, ("a", "b"), in both builds: Qt 6
// would print QList("a", "b").
void traceFiles(const QStringList& files)
{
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
{
    connect(m_zipper, &QThread::finished, this, &ZelBuild::zippingFinished);
}

ZelBuild::~ZelBuild()
{
    m_zipper->wait();
}

void ZelBuild::startProcess(
    const QString& projectPath, const QString& projectName, const QStringList& fileList)
{
    m_pendingRuns.enqueue({ projectPath + QLatin1Char('/') + projectName, fileList });
    if (!m_runInProgress)
        startNextRun();
}

void ZelBuild::startNextRun()
{
    if (m_pendingRuns.isEmpty())
        return;
    const PendingRun run = m_pendingRuns.dequeue();
    m_runInProgress = true;
    m_zipper->setFileName(run.archivePath);
    m_zipper->setFiles(run.files);
    traceFiles(run.files);
    m_zipper->start(QThread::InheritPriority);
}

void ZelBuild::zippingFinished()
{
    const QString emsg = m_zipper->errorMessage();
    // A receiver may delete this object from within its slot.
    const QPointer<ZelBuild> alive(this);
    if (emsg.isEmpty())
        emit processFinished(m_buildUrl, m_zipper->fileName());
    else
        emit processFailed(emsg);
    if (!alive)
        return;
    m_runInProgress = false;
    startNextRun();
}

} // namespace Internal
} // namespace ZelNameSpace
