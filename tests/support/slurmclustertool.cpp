// zel-slurm-cluster: runs the tests' throw-away Slurm cluster until SIGTERM or SIGINT, for
// scripts (the demo) that want builds on a cluster without one of their own. Prints
// "SLURM_CONF=<file>" once every node is idle.

#include "slurmcluster.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // Blocked before the daemons start, so they inherit the default and only this process
    // waits for the signal.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    SlurmCluster cluster;
    // zel-slurm-cluster [FIRST-LAST]: the ports its daemons may take.
    const QStringList range = app.arguments().value(1).split('-');
    if (range.size() == 2)
        cluster.setPortRange(quint16(range.at(0).toUInt()), quint16(range.at(1).toUInt()));
    const auto error = cluster.start(3);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "zel-slurm-cluster: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("SLURM_CONF=%s\n", qPrintable(cluster.configFile()));
    std::fflush(stdout);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int received = 0;
    ::sigwait(&stopSignals, &received);
    cluster.stop();
    return 0;
}
