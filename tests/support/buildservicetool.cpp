// zel-build-service: the tests' build service for scripts (the browser tests). Starts the
// real zel-buildd (ZEL_BUILDD) through BuildService, on 127.0.0.1 and a free port with a
// throw-away users file, prints "URL=<address>" and "WORK=<work folder>" once it listens,
// passes on what it writes on stderr, and stops it on SIGTERM or SIGINT.
//
//   zel-build-service [--https] [--account USER:PASSWORD]... [-- ZEL-BUILDD OPTIONS...]

#include "buildservice.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool parseArguments(const QStringList& arguments, BuildService::Options* options)
{
    options->accounts.clear();
    for (int i = 1; i < arguments.size(); ++i) {
        const auto& argument = arguments.at(i);
        if (argument == QLatin1String("--")) {
            options->arguments = arguments.mid(i + 1);
            break;
        }
        if (argument == QLatin1String("--https")) {
            options->https = true;
            continue;
        }
        const int colon = i + 1 < arguments.size() ? arguments.at(i + 1).indexOf(':') : -1;
        if (argument != QLatin1String("--account") || colon <= 0)
            return false;
        const auto account = arguments.at(++i);
        options->accounts.append({ account.left(colon).toUtf8(), account.mid(colon + 1).toUtf8() });
    }
    return !options->accounts.isEmpty();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    BuildService::Options options;
    if (!parseArguments(app.arguments(), &options)) {
        std::fprintf(stderr,
            "usage: zel-build-service [--https] [--account USER:PASSWORD]... [-- OPTIONS...]\n");
        return 2;
    }
    BuildService service;
    const auto error = service.start(options);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "zel-build-service: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("URL=%s\nWORK=%s\n", qPrintable(service.url({}).toString()),
        qPrintable(service.workFolder()));
    std::fflush(stdout);
    // The event loop keeps reading the service's output, so it never blocks on a full pipe;
    // its stderr is passed on as it comes.
    static int stopPipe[2] = { -1, -1 };
    if (::pipe2(stopPipe, O_CLOEXEC) != 0)
        return 1;
    struct sigaction action
    {
    };
    action.sa_handler = [](int) {
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write(stopPipe[1], &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    QSocketNotifier stopRequested(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopRequested, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    qsizetype passedOn = 0;
    const auto passOn = [&service, &passedOn] {
        const auto errors = service.errors();
        std::fwrite(errors.constData() + passedOn, 1, size_t(errors.size() - passedOn), stderr);
        std::fflush(stderr);
        passedOn = errors.size();
    };
    QTimer drain;
    QObject::connect(&drain, &QTimer::timeout, &app, passOn);
    drain.start(100);
    app.exec();
    const int status = service.stop();
    passOn();
    return status == 0 ? 0 : 1;
}
