#ifndef ZEL_SLURMCLUSTER_H
#define ZEL_SLURMCLUSTER_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

// A throw-away Slurm cluster on loopback (127.0.0.1 only) for one test: munged, slurmctld and a few slurmd
// started with -N, each with files and ports of its own in a temporary folder, so it never
// meets the machine's own cluster or another test's. Every node offers the machine's cores
// and memory. Control groups confine the jobs where the machine lets the daemons use them
// (version 1 controllers, as root); elsewhere processes are tracked by their parent ids.
// The daemons run in the foreground as children of the test and are ended by their pids.
class SlurmCluster
{
public:
    SlurmCluster();
    ~SlurmCluster();
    SlurmCluster(const SlurmCluster&) = delete;
    SlurmCluster& operator=(const SlurmCluster&) = delete;

    // Empty when the Slurm and MUNGE programs are installed, else which are missing.
    static QString missingPrograms();

    // The ports the daemons may take (both included), chosen before start(); by
    // default 20000-32000, below the kernel's range for port 0 and outgoing
    // connections. Each daemon listens on 127.0.0.1 only.
    void setPortRange(quint16 first, quint16 last);
    quint16 firstPort() const { return firstPort_; }
    quint16 lastPort() const { return lastPort_; }

    // Empty once every node is idle, else what went wrong (with the daemons' logs).
    QString start(int nodes = 3);
    // Cancels every job left, then ends the daemons.
    void stop();

    // What SLURM_CONF must name for the tools to reach this cluster.
    QString configFile() const;
    QStringList nodeNames() const { return nodes_; }
    // True when jobs run in control groups (memory limits are enforced).
    bool confinesJobs() const { return cgroups_; }
    QString folder() const { return folder_.path(); }

    // Runs a Slurm tool against this cluster; its standard output, empty when it failed.
    QByteArray tool(const QString& program, const QStringList& arguments) const;

private:
    QString writeConfiguration(int nodes);
    QString startDaemon(const QString& program, const QStringList& arguments);
    QString waitFor(const QString& what, const std::function<bool()>& ready);
    QString logs() const;
    void cancelJobs();

    QTemporaryDir folder_;
    QStringList nodes_;
    bool cgroups_ = false;
    quint16 firstPort_ = 20000;
    quint16 lastPort_ = 32000;
    std::vector<std::unique_ptr<QProcess>> daemons_;
};

#endif // ZEL_SLURMCLUSTER_H
