// zel-buildd: a local portal and remote build service for zelapi and its example host.

#include "authstore.h"
#include "buildqueue.h"
#include "project.h"
#include "service.h"
#include "targets.h"
#include "users.h"

#include <httplib.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include <termios.h>
#include <unistd.h>

using namespace zelbuildd;

namespace {

constexpr int usageError = 2;
constexpr int runtimeError = 1;

int wakePipe[2] = { -1, -1 };

struct Options
{
    QString host = "127.0.0.1";
    int port = 0;
    QString portFile;
    QString certFile;
    QString keyFile;
    QString usersFile;
    QString targetsFile;
    QString workFolder;
    int buildTimeoutSeconds = 600;
    int jobs = 1;
    QString hashPasswordUser;
    int iterations = defaultPasswordIterations;
};

void fail(const QString& message)
{
    std::fprintf(stderr, "zel-buildd: %s\n", qPrintable(message));
}

bool readBoundedInt(
    const QCommandLineParser& parser, const QString& name, int low, int high, int* value)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int parsed = parser.value(name).toInt(&ok);
    if (!ok || parsed < low || parsed > high) {
        fail(QString("--%1 needs a number from %2 to %3").arg(name).arg(low).arg(high));
        return false;
    }
    *value = parsed;
    return true;
}

std::optional<Options> parseOptions(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Local sign-in portal and remote build service for zelapi clients.");
    parser.addHelpOption();
    parser.addOptions({
        { "host", "Address to listen on (default 127.0.0.1).", "ADDR" },
        { "port", "Port to listen on; 0 picks a free one (default 0).", "N" },
        { "port-file", "Write the port number to FILE once listening.", "FILE" },
        { "cert", "PEM certificate; with --key serves HTTPS.", "FILE" },
        { "key", "PEM private key for --cert.", "FILE" },
        { "users", "Users file of user:ITERATIONS:SALT_HEX:HASH_HEX lines (required).", "FILE" },
        { "targets", "Targets JSON (default: this machine's CMake toolchain).", "FILE" },
        { "work-dir", "Folder for uploaded projects and builds (default: a fresh temp dir).",
            "DIR" },
        { "build-timeout", "Time limit of one build in seconds (default 600).", "SEC" },
        { "jobs", "Builds run at once (default 1).", "N" },
        { "hash-password", "Read a password from stdin, print a users-file line for USER.",
            "USER" },
        { "iterations", "PBKDF2 iterations for --hash-password (default 600000).", "N" },
    });
    parser.process(app);
    if (!parser.positionalArguments().isEmpty()) {
        fail("unexpected argument " + parser.positionalArguments().first());
        return std::nullopt;
    }

    Options options;
    options.host = parser.isSet("host") ? parser.value("host") : options.host;
    options.portFile = parser.value("port-file");
    options.certFile = parser.value("cert");
    options.keyFile = parser.value("key");
    options.usersFile = parser.value("users");
    options.targetsFile = parser.value("targets");
    options.workFolder = parser.value("work-dir");
    options.hashPasswordUser = parser.value("hash-password");
    if (!readBoundedInt(parser, "port", 0, 65535, &options.port)
        || !readBoundedInt(parser, "build-timeout", 1, 7 * 24 * 3600, &options.buildTimeoutSeconds)
        || !readBoundedInt(parser, "jobs", 1, 256, &options.jobs)
        || !readBoundedInt(parser, "iterations", 1000, 100000000, &options.iterations))
        return std::nullopt;
    if (parser.isSet("hash-password"))
        return options;
    if (options.certFile.isEmpty() != options.keyFile.isEmpty()) {
        fail("--cert and --key go together");
        return std::nullopt;
    }
    if (options.usersFile.isEmpty()) {
        fail("--users FILE is required; make its lines with --hash-password USER");
        return std::nullopt;
    }
    return options;
}

// Turns off the terminal echo while a person types the password.
std::string readPassword()
{
    termios saved {};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        std::fputs("Password: ", stderr);
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &silent);
    }
    std::string password;
    std::getline(std::cin, password);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fputs("\n", stderr);
    }
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

int printUserLine(const Options& options)
{
    const auto user = options.hashPasswordUser.toStdString();
    if (!isValidUserName(user)) {
        fail("a user name must be non-empty, without ':' or blanks");
        return usageError;
    }
    const auto password = readPassword();
    if (password.empty()) {
        fail("no password given on stdin");
        return usageError;
    }
    std::printf("%s\n", makeUserLine(user, password, options.iterations).c_str());
    return 0;
}

std::optional<TargetTable> loadTargets(const QString& path)
{
    if (path.isEmpty())
        return TargetTable::builtIn();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail("cannot read the targets file " + path);
        return std::nullopt;
    }
    QString error;
    auto targets = TargetTable::fromJson(file.readAll(), &error);
    if (!targets)
        fail(error);
    return targets;
}

std::unique_ptr<httplib::Server> makeServer(const Options& options)
{
    if (options.certFile.isEmpty())
        return std::make_unique<httplib::Server>();
    auto server
        = std::make_unique<httplib::SSLServer>(QFile::encodeName(options.certFile).constData(),
            QFile::encodeName(options.keyFile).constData());
    if (!server->is_valid()) {
        fail("cannot load the certificate and key");
        return nullptr;
    }
    return server;
}

int bindServer(httplib::Server* server, const Options& options)
{
    const auto host = options.host.toStdString();
    if (options.port == 0)
        return server->bind_to_any_port(host);
    return server->bind_to_port(host, options.port) ? options.port : -1;
}

// Written through a temporary file and a rename, so a waiting script never reads half
// a number.
bool writePortFile(const QString& path, int port)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray::number(port) + '\n') > 0
        && file.commit();
}

void announce(const Options& options, int port)
{
    const auto scheme = options.certFile.isEmpty() ? "http" : "https";
    const auto host = options.host.contains(':') ? '[' + options.host + ']' : options.host;
    std::printf("zel-buildd listening on %s://%s:%d\n", scheme, qPrintable(host), port);
    std::fflush(stdout);
}

void wake(int)
{
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(wakePipe[1], &byte, 1);
}

bool prepareSignalHandling()
{
    if (::pipe(wakePipe) != 0)
        return false;
    struct sigaction action
    {
    };
    action.sa_handler = wake;
    sigemptyset(&action.sa_mask);
    // A client that hangs up mid-reply must not end the server: TLS writes raise SIGPIPE.
    return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR && ::sigaction(SIGINT, &action, nullptr) == 0
        && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

void waitForShutdown()
{
    char byte;
    while (::read(wakePipe[0], &byte, 1) < 0 && errno == EINTR) { }
}

// Without --work-dir the projects live in a fresh temporary folder that goes away with
// the server.
std::optional<QString> prepareWorkFolder(
    const Options& options, std::unique_ptr<QTemporaryDir>* temporary)
{
    QString folder = options.workFolder;
    if (folder.isEmpty()) {
        *temporary = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/zel-buildd-XXXXXX");
        if (!(*temporary)->isValid()) {
            fail("cannot create a temporary work folder");
            return std::nullopt;
        }
        folder = (*temporary)->path();
    }
    folder = QDir(folder).absolutePath();
    if (!QDir().mkpath(folder + "/.incoming")) {
        fail("cannot create the work folder " + folder);
        return std::nullopt;
    }
    return folder;
}

int serve(const Options& options)
{
    UserTable users;
    std::string error;
    if (!users.load(QFile::encodeName(options.usersFile).toStdString(), &error)) {
        fail(QString::fromStdString(error));
        return usageError;
    }
    const auto targets = loadTargets(options.targetsFile);
    if (!targets)
        return usageError;
    std::unique_ptr<QTemporaryDir> temporaryWorkFolder;
    const auto workFolder = prepareWorkFolder(options, &temporaryWorkFolder);
    if (!workFolder)
        return runtimeError;

    auto server = makeServer(options);
    if (!server)
        return usageError;
    AuthStore auth;
    ProjectRegistry projects;
    BuildQueue builds(options.jobs, std::chrono::seconds(options.buildTimeoutSeconds));
    Service service(users, *targets, &auth, &projects, &builds, *workFolder);
    service.install(server.get());

    const int port = bindServer(server.get(), options);
    if (port <= 0) {
        fail(QString("cannot listen on %1:%2").arg(options.host).arg(options.port));
        return runtimeError;
    }
    if (!prepareSignalHandling()) {
        fail("cannot set up signal handling");
        return runtimeError;
    }
    if (!options.portFile.isEmpty() && !writePortFile(options.portFile, port)) {
        fail("cannot write the port file " + options.portFile);
        return runtimeError;
    }
    announce(options, port);

    std::thread listener([&server] {
        server->listen_after_bind();
        wake(0);
    });
    waitForShutdown();
    server->stop();
    listener.join();
    builds.shutdown();
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("zel-buildd");
    const auto options = parseOptions(app);
    if (!options)
        return usageError;
    if (!options->hashPasswordUser.isEmpty())
        return printUserLine(*options);
    return serve(*options);
}
