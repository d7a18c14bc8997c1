#include "build/buildrunner.h"

#include "build/buildqueue.h"
#include "store/project.h"

namespace zelbuildd {

namespace {

constexpr qint64 mebibyte = 1024 * 1024;

} // namespace

QStringList withEnvironment(const QStringList& argv, const QStringList& environment)
{
    if (environment.isEmpty())
        return argv;
    return QStringList { "env" } + environment + argv;
}

QByteArray commandLine(const QStringList& argv)
{
    return "$ " + argv.join(' ').toUtf8() + '\n';
}

QString diskExcess(const BuildJob& job, const QString& step, qint64 diskBytes, qint64 otherBytes)
{
    const auto used = diskUsage(job.project->buildFolders());
    // Counted against the owner's quota too, while the build runs.
    job.project->setDiskBytes(used);
    if (used + otherBytes > diskBytes)
        return reasons::diskLimitReached(step, diskBytes);
    // ccache stays below its limit by itself; only a build that writes into the folder
    // itself gets there.
    if (!job.cacheFolder.isEmpty() && diskUsage({ job.cacheFolder }) > job.cacheBytes)
        return reasons::cacheLimitReached(step, job.cacheBytes);
    return {};
}

namespace reasons {

QString serviceStopped()
{
    return "the service stopped";
}

QString stepFailed(const QString& step, int exitCode)
{
    return QString("the %1 step failed with exit code %2").arg(step).arg(exitCode);
}

QString stepCrashed(const QString& step)
{
    return QString("the %1 step crashed").arg(step);
}

QString timeLimitReached(const QString& step, std::chrono::seconds limit)
{
    return QString("the %1 step was stopped: the build time limit of %2 s was reached")
        .arg(step)
        .arg(limit.count());
}

QString diskLimitReached(const QString& step, qint64 diskBytes)
{
    return QString("the %1 step was stopped: the build used more than its disk limit of %2 MiB")
        .arg(step)
        .arg(diskBytes / mebibyte);
}

QString cacheLimitReached(const QString& step, qint64 cacheBytes)
{
    return QString("the %1 step was stopped: the compile cache grew past its limit of %2 MiB")
        .arg(step)
        .arg(cacheBytes / mebibyte);
}

QString outOfMemory(const QString& step, qint64 memoryBytes)
{
    return QString("the %1 step was stopped: the build ran out of memory (its limit is %2 MiB)")
        .arg(step)
        .arg(memoryBytes / mebibyte);
}

QString serviceDiskFull(const QString& step)
{
    return QString("the %1 step failed: the service's disk is full").arg(step);
}

} // namespace reasons

} // namespace zelbuildd
