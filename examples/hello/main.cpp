/*
 * Prints one line with the run-time Qt version, then exits.
 */
#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream(stdout) << "Hello from a remote build, Qt " << qVersion() << "!\n";
    return 0;
}
