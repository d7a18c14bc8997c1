// Packs the files named in a list (one path per line) with the zipper alone,
// with a chosen number of worker threads (0: as many as there are cores):
//   zel-bench-zipper LIST ARCHIVE WORKERS
// The release library keeps the zipper to itself; this driver is built from
// its sources with the release flags, so that the one-thread path can be
// measured beside the default.
#include <zelzipper.h>

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

using ZelNameSpace::Internal::ZelZipper;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool numeric = false;
    const int workers = args.size() == 4 ? args.at(3).toInt(&numeric) : 0;
    if (!numeric) {
        std::fprintf(stderr, "usage: zel-bench-zipper LIST ARCHIVE WORKERS\n");
        return 2;
    }
    QFile list(args.at(1));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args.at(1)));
        return 2;
    }
    ZelZipper zipper(nullptr);
    zipper.setFileName(args.at(2));
    zipper.setWorkerCount(workers);
    zipper.setFiles(QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts));
    if (zipper.createZip())
        return 0;
    std::fprintf(stderr, "%s\n", qPrintable(zipper.errorMessage()));
    return 1;
}
