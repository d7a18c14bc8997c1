// Packs the files named in a list (one path per line) with ZelBuild, as a
// host does: zel-bench-pack LIST PROJECT_DIR PROJECT_NAME
#include <zelbuild.h>

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

using ZelNameSpace::Internal::ZelBuild;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: zel-bench-pack LIST PROJECT_DIR PROJECT_NAME\n");
        return 2;
    }
    // Text mode turns CRLF line ends into plain newlines, so no path keeps a trailing carriage
    // return.
    QFile list(args.at(1));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args.at(1)));
        return 2;
    }
    // The newline that ends the list would otherwise add an empty path: "a\nb\n" gives two files,
    // not three.
    const QStringList files
        = QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);

    ZelBuild build(QStringLiteral("http://127.0.0.1/compile"), nullptr);
    // Both outcomes are connected before startProcess(), since a signal emitted with no receiver
    // is lost. Failure exits with 1, apart from the 2 of bad arguments or an unreadable list.
    QObject::connect(&build, &ZelBuild::processFinished, &app, [] { QCoreApplication::exit(0); });
    QObject::connect(&build, &ZelBuild::processFailed, &app, [](const QString& message) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        QCoreApplication::exit(1);
    });
    build.startProcess(args.at(2), args.at(3), files);
    return app.exec();
}
