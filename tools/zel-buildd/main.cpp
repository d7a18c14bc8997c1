// zel-buildd: a local portal and remote build service for zelapi and its example host.

#include "admin/configfile.h"
#include "admin/metrics.h"
#include "admin/servicepid.h"
#include "admin/usercommands.h"
#include "auth/authstore.h"
#include "auth/users.h"
#include "build/buildqueue.h"
#include "build/buildvolume.h"
#include "build/compilecache.h"
#include "build/localrunner.h"
#include "build/sandbox.h"
#include "build/slurmrunner.h"
#include "build/targets.h"
#include "exitcode.h"
#include "http/httpfront.h"
#include "http/tlscredentials.h"
#include "service.h"
#include "store/project.h"
#include "store/restore.h"
#include "store/retention.h"
#include "store/store.h"
#include "store/workspaces.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace zelbuildd;

namespace {

constexpr int listenBacklog = 128;
// Where the package installs the configuration file.
const QString installedConfigFile = "/etc/zel-buildd/zel-buildd.conf";

// Joins the signal handler to the main thread: wake() writes to end 1, waitForShutdown() blocks on
// end 0. It is global because a signal handler is passed nothing but the signal number.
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
    int buildMemoryMiB = 4096;
    int buildDiskMiB = 4096;
    bool buildMemoryGiven = false;
    int jobs = 1;
    int waitingPerUser = 3;
    int quotaMiB = 10240;
    int keepSeconds = 24 * 3600;
    int workspaceLimitMiB = 4096;
    int workspaceDays = 14;
    int idleSeconds = 30;
    int headSeconds = 10;
    bool sandbox = true;
    QString runner = "local";
    QString slurmPartition;
    // 0: the CPUs this service may run on shared among --jobs (local), one (slurm).
    int buildCpus = 0;
    bool compileCache = true;
    int compileCacheMiB = 1024;
    bool webPages = true;
    QString metricsFrom = "127.0.0.0/8,::1/128";
    QString hashPasswordUser;
    int iterations = defaultPasswordIterations;
    // What is left of the command line after the options: a command such as `user add NAME`.
    QStringList command;
};

// Only prints: the caller picks the exit status, so a message here has to be followed by a failing
// return.
void fail(const QString& message)
{
    std::fprintf(stderr, "zel-buildd: %s\n", qPrintable(message));
}

bool readBoundedInt(const QCommandLineParser& parser, const QString& name, int low, int high,
    int* value, QString* error)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int parsed = parser.value(name).toInt(&ok);
    if (!ok || parsed < low || parsed > high) {
        *error = QString("--%1 needs a number from %2 to %3").arg(name).arg(low).arg(high);
        return false;
    }
    *value = parsed;
    return true;
}

// Options that pick what the program does rather than how the service runs; the
// configuration file takes every other one.
const QStringList commandLineOnly { "help", "config", "hash-password" };

// The one table of options: the command line takes them all, the configuration file
// every one but `commandLineOnly`.
QList<QCommandLineOption> optionTable()
{
    return {
        { "config", "Read options from FILE (key = value lines); the command line wins.", "FILE" },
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
        { "build-memory",
            "Memory one build may take, its processes and its /tmp together, in MiB "
            "(default 4096); held by the kernel through a control group per build.",
            "MIB" },
        { "build-disk",
            "Disk one build's source, build and stage folders may take, in MiB (default 4096).",
            "MIB" },
        { "jobs", "Builds run at once (default 1).", "N" },
        { "waiting-per-user", "Builds one user may have waiting (default 3).", "N" },
        { "quota", "Disk one user's projects may take, in MiB (default 10240).", "MIB" },
        { "keep", "Seconds an ended project is kept before it is removed (default 86400).", "SEC" },
        { "workspace-limit",
            "Disk one user's workspaces may take, in MiB, within --quota (default 4096).", "MIB" },
        { "workspace-days", "Days an unused workspace is kept (default 14).", "N" },
        { "metrics-from",
            "Networks (ADDR/PREFIX, comma-separated) that may read /metrics (default "
            "127.0.0.0/8,::1/128, this machine).",
            "NETS" },
        { "idle-timeout",
            "Seconds a connection may stay silent, in the TLS handshake too (default 30).", "SEC" },
        { "head-timeout",
            "Seconds a connection has to send a whole request head, in the TLS handshake too "
            "(default 10).",
            "SEC" },
        { "no-sandbox",
            "Run build steps unconfined, as the service's own user (unsafe: a build can then "
            "read every project, the users file and the TLS key)." },
        { "runner",
            "Where builds run: local (this machine) or slurm (jobs on the cluster SLURM_CONF "
            "names); default local.",
            "NAME" },
        { "slurm-partition", "The cluster partition for build jobs (default: the cluster's).",
            "NAME" },
        { "build-cpus",
            "CPUs one build may use (default: local, the CPUs this service may run on divided "
            "by --jobs; slurm, 1).",
            "N" },
        { "no-compile-cache", "Build without the per-user ccache." },
        { "compile-cache-size",
            "Disk one user's compile cache may take, in MiB, apart from --quota (default 1024).",
            "MIB" },
        { "no-web", "Serve the API only, without the pages of one's builds at /." },
        { "hash-password", "Read a password from stdin, print a users-file line for USER.",
            "USER" },
        { "iterations", "PBKDF2 iterations for --hash-password (default 600000).", "N" },
    };
}

void setUpParser(QCommandLineParser* parser)
{
    parser->setApplicationDescription(
        "Local sign-in portal and remote build service for zelapi clients.");
    parser->addHelpOption();
    parser->addOptions(optionTable());
    parser->addPositionalArgument("command",
        "Without one, serve. user add|passwd|lock|unlock|remove NAME or user list: edit or list "
        "the users file and tell the running service to reload. backup FILE: a consistent "
        "copy of the project store.",
        "[command]");
}

// The options `arguments` give, each checked alone; the checks across options follow in
// checkServiceOptions.
std::optional<Options> readOptions(const QStringList& arguments, QString* error)
{
    QCommandLineParser parser;
    setUpParser(&parser);
    // parse(), not process(): process() ends the program with status 1 on
    // an unknown option, where a usage error is status 2.
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return std::nullopt;
    }
    Options options;
    options.command = parser.positionalArguments();
    options.host = parser.isSet("host") ? parser.value("host") : options.host;
    options.portFile = parser.value("port-file");
    options.certFile = parser.value("cert");
    options.keyFile = parser.value("key");
    options.usersFile = parser.value("users");
    options.targetsFile = parser.value("targets");
    options.workFolder = parser.value("work-dir");
    options.hashPasswordUser = parser.value("hash-password");
    options.sandbox = !parser.isSet("no-sandbox");
    options.buildMemoryGiven = parser.isSet("build-memory");
    if (parser.isSet("runner"))
        options.runner = parser.value("runner");
    options.slurmPartition = parser.value("slurm-partition");
    options.compileCache = !parser.isSet("no-compile-cache");
    options.webPages = !parser.isSet("no-web");
    if (parser.isSet("metrics-from")) {
        options.metricsFrom = parser.value("metrics-from");
        std::string why;
        if (!AddressFilter::parse(options.metricsFrom.toStdString(), &why)) {
            *error = QString::fromStdString(why);
            return std::nullopt;
        }
    }
    if (options.runner != "local" && options.runner != "slurm") {
        *error = "--runner needs local or slurm, not " + options.runner;
        return std::nullopt;
    }
    if (!readBoundedInt(parser, "port", 0, 65535, &options.port, error)
        || !readBoundedInt(
            parser, "build-timeout", 1, 7 * 24 * 3600, &options.buildTimeoutSeconds, error)
        || !readBoundedInt(parser, "build-memory", 64, 1024 * 1024, &options.buildMemoryMiB, error)
        || !readBoundedInt(parser, "build-disk", 16, 1024 * 1024, &options.buildDiskMiB, error)
        || !readBoundedInt(parser, "jobs", 1, 256, &options.jobs, error)
        || !readBoundedInt(parser, "build-cpus", 1, 4096, &options.buildCpus, error)
        || !readBoundedInt(
            parser, "compile-cache-size", 16, 1024 * 1024, &options.compileCacheMiB, error)
        || !readBoundedInt(parser, "waiting-per-user", 1, 1000, &options.waitingPerUser, error)
        || !readBoundedInt(parser, "quota", 1, 1024 * 1024 * 1024, &options.quotaMiB, error)
        || !readBoundedInt(parser, "keep", 1, 365 * 24 * 3600, &options.keepSeconds, error)
        || !readBoundedInt(
            parser, "workspace-limit", 1, 1024 * 1024 * 1024, &options.workspaceLimitMiB, error)
        || !readBoundedInt(parser, "workspace-days", 1, 3650, &options.workspaceDays, error)
        || !readBoundedInt(parser, "idle-timeout", 1, 3600, &options.idleSeconds, error)
        || !readBoundedInt(parser, "head-timeout", 1, 3600, &options.headSeconds, error)
        || !readBoundedInt(
            parser, "iterations", minPasswordIterations, 100000000, &options.iterations, error))
        return std::nullopt;
    return options;
}

// The arguments the configuration file stands for, each line checked on its own so a bad
// value is named by its line.
std::optional<QStringList> argumentsOfConfigFile(const QString& program, const QString& path)
{
    QString error;
    const auto entries = readConfigFile(path, &error);
    if (!entries) {
        fail(error);
        return std::nullopt;
    }
    QList<QCommandLineOption> taken;
    for (const auto& option : optionTable()) {
        if (!commandLineOnly.contains(option.names().first()))
            taken.append(option);
    }
    QStringList arguments;
    for (const auto& entry : *entries) {
        const auto line = configArguments(path, entry, taken, &error);
        if (!line) {
            fail(error);
            return std::nullopt;
        }
        if (!readOptions(QStringList { program } + *line, &error)) {
            fail(QString("%1:%2: %3").arg(path).arg(entry.line).arg(error));
            return std::nullopt;
        }
        arguments += *line;
    }
    return arguments;
}

bool checkServiceOptions(const Options& options)
{
    if (options.certFile.isEmpty() != options.keyFile.isEmpty()) {
        fail("--cert and --key go together");
        return false;
    }
    if (options.usersFile.isEmpty()) {
        fail("--users FILE is required; make its lines with --hash-password USER");
        return false;
    }
    return true;
}

// The command line over the configuration file (--config): an option given in both takes
// the command line's value.
std::optional<Options> parseOptions(const QStringList& commandLine)
{
    QCommandLineParser parser;
    setUpParser(&parser);
    if (!parser.parse(commandLine)) {
        fail(parser.errorText());
        return std::nullopt;
    }
    if (parser.isSet("help"))
        parser.showHelp(ExitSuccess);
    QStringList arguments { commandLine.first() };
    // A command an administrator types finds the installed service's files by itself.
    const bool installedConfig = !parser.isSet("config") && !parser.isSet("users")
        && !parser.positionalArguments().isEmpty() && QFile::exists(installedConfigFile);
    if (parser.isSet("config") || installedConfig) {
        const auto configured = argumentsOfConfigFile(
            commandLine.first(), installedConfig ? installedConfigFile : parser.value("config"));
        if (!configured)
            return std::nullopt;
        arguments += *configured;
    }
    arguments += commandLine.mid(1);
    QString error;
    auto options = readOptions(arguments, &error);
    if (!options) {
        fail(error);
        return std::nullopt;
    }
    return options;
}

int printUserLine(const Options& options)
{
    const auto user = options.hashPasswordUser.toStdString();
    if (!isValidUserName(user)) {
        fail("a user name must be non-empty, without ':' or blanks");
        return ExitUsageError;
    }
    std::string error;
    const auto password = readNewPassword(&error);
    if (!password) {
        fail(QString::fromStdString(error));
        return ExitUsageError;
    }
    std::printf("%s\n", makeUserLine(user, *password, options.iterations).c_str());
    return ExitSuccess;
}

std::optional<TargetTable> loadTargets(const QString& path, QString* error)
{
    if (path.isEmpty())
        return TargetTable::builtIn();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = "cannot read the targets file " + path;
        return std::nullopt;
    }
    return TargetTable::fromJson(file.readAll(), error);
}

std::optional<HttpFront::Tls> loadTls(const Options& options, QString* error)
{
    HttpFront::Tls tls;
    QFile certificate(options.certFile);
    QFile key(options.keyFile);
    if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        *error = "cannot read the certificate and key";
        return std::nullopt;
    }
    tls.certificatePem = certificate.readAll();
    tls.keyPem = key.readAll();
    return tls;
}

// A new certificate and key for the handshakes to come; a service started without them
// cannot take up HTTPS without a restart.
void reloadTls(const Options& options, bool https)
{
    if (!https || options.certFile.isEmpty()) {
        if (https != !options.certFile.isEmpty())
            fail("reload: switching between HTTP and HTTPS takes a restart");
        return;
    }
    QString error;
    const auto tls = loadTls(options, &error);
    const auto credentials
        = tls ? TlsCredentials::fromPem(tls->certificatePem, tls->keyPem, &error) : nullptr;
    if (credentials)
        TlsCredentials::present(credentials);
    else
        fail("reload: the certificate and key stay as they were: " + error);
}

// A socket of our own, so the port is ours alone (no SO_REUSEPORT: a second service on a
// port in use fails instead of sharing it) and close-on-exec from the start.
int listenOn(const Options& options, int* port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* addresses = nullptr;
    const auto service = std::to_string(options.port);
    if (::getaddrinfo(qPrintable(options.host), service.c_str(), &hints, &addresses) != 0) {
        fail("--host needs a numeric address, not " + options.host);
        return -1;
    }
    const int fd = ::socket(addresses->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const bool bound = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
        && ::bind(fd, addresses->ai_addr, addresses->ai_addrlen) == 0
        && ::listen(fd, listenBacklog) == 0;
    const int error = errno;
    ::freeaddrinfo(addresses);
    sockaddr_storage local {};
    socklen_t length = sizeof local;
    if (!bound || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        fail(QString("cannot listen on %1:%2: %3")
                 .arg(options.host)
                 .arg(options.port)
                 .arg(error == EADDRINUSE ? QString("the port is in use")
                                          : QString::fromLocal8Bit(std::strerror(error))));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(local.ss_family == AF_INET6
            ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
            : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    return fd;
}

// Every connection costs a descriptor; the soft limit is often far below what the
// connection limit allows.
void raiseDescriptorLimit()
{
    rlimit limit {};
    // Raising the soft limit up to the hard one needs no privilege: 1024 with a hard limit of 4096
    // becomes 4096. A failure is ignored, and the service runs with the limit it was given.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Written through a temporary file and a rename, so a waiting script never reads half
// a number.
bool writePortFile(const QString& path, int port)
{
    QSaveFile file(path);
    // Each step runs only if the one before it succeeded. Without commit() the temporary file is
    // discarded and whatever stood at `path` stays untouched.
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray::number(port) + '\n') > 0
        && file.commit();
}

void announce(const Options& options, int port)
{
    const auto scheme = options.certFile.isEmpty() ? "http" : "https";
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 with
    // port 8080 is printed as [::1]:8080.
    const auto host = options.host.contains(':') ? '[' + options.host + ']' : options.host;
    std::printf("zel-buildd listening on %s://%s:%d\n", scheme, qPrintable(host), port);
    // Stdout is fully buffered when it is a pipe or a file, so without the flush a script waiting
    // for this line would not see it while the server runs.
    std::fflush(stdout);
}

constexpr char reloadRequest = 'r';
constexpr char stopRequest = 's';

void wake(int signal)
{
    const char byte = signal == SIGHUP ? reloadRequest : stopRequest;
    [[maybe_unused]] const auto written = ::write(wakePipe[1], &byte, 1);
}

bool catchSignals(std::initializer_list<int> signalNumbers)
{
    struct sigaction action
    {
    };
    action.sa_handler = wake;
    sigemptyset(&action.sa_mask);
    return std::all_of(signalNumbers.begin(), signalNumbers.end(),
        [&action](int signal) { return ::sigaction(signal, &action, nullptr) == 0; });
}

// A reload asked for while the service starts waits in the pipe, so a change made after
// the files were first read is not lost.
bool catchReloads()
{
    return ::pipe2(wakePipe, O_CLOEXEC) == 0 && catchSignals({ SIGHUP });
}

bool prepareSignalHandling()
{
    // A client that hangs up mid-reply must not end the server: TLS writes raise SIGPIPE.
    return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR && catchSignals({ SIGINT, SIGTERM });
}

// Runs `reload` at each SIGHUP until SIGINT or SIGTERM.
void waitForShutdown(const std::function<void()>& reload)
{
    for (;;) {
        char byte = stopRequest;
        const auto got = ::read(wakePipe[0], &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || byte != reloadRequest)
            return;
        reload();
    }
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
    // A relative --work-dir is resolved once, against the directory the service was started in.
    // Build steps run with a working directory of their own, where the same relative path would
    // mean another place.
    folder = QDir(folder).absolutePath();
    // Private to the service: projects, uploads and logs of every user live here.
    if (!QDir().mkpath(folder + "/.incoming") || ::chmod(QFile::encodeName(folder), 0700) != 0
        || ::chmod(QFile::encodeName(folder + "/.incoming"), 0700) != 0) {
        fail("cannot create the work folder " + folder);
        return std::nullopt;
    }
    return folder;
}

// Without a disk image per build the disk limit is only measured, once a second.
bool volumesUsable(const QString& workFolder)
{
    const auto missing = BuildVolume::missing(workFolder);
    if (missing.isEmpty())
        return true;
    std::fprintf(stderr,
        "zel-buildd: WARNING: the disk limit of a build is measured once a second, not held "
        "by a file system of its own (%s).\n",
        qPrintable(missing));
    return false;
}

Sandbox::Setup sandboxSetup(
    const Options& options, const QString& workFolder, const ControlGroups* groups)
{
    Sandbox::Setup setup;
    // Borrowed, and null for the slurm runner. serve() declares the groups before the sandbox, so
    // they are destroyed after it.
    setup.groups = groups;
    // Widened before multiplying: the default 4096 MiB is 2^32 bytes, which would overflow an int.
    setup.limits.memoryBytes = qint64(options.buildMemoryMiB) * 1024 * 1024;
    setup.limits.diskBytes = qint64(options.buildDiskMiB) * 1024 * 1024;
    setup.limits.stageBytes = setup.limits.diskBytes;
    // A build on the cluster writes on the node's file system.
    setup.volumes = options.runner == "local" && volumesUsable(workFolder);
    setup.enabled = options.sandbox;
    setup.workFolder = workFolder;
    setup.secretFiles = QStringList { options.usersFile, options.keyFile, options.certFile };
    // Serving plain HTTP leaves the key and certificate paths empty; they are dropped, so the list
    // holds real paths only.
    setup.secretFiles.removeAll(QString());
    setup.limits.cpuSeconds = options.buildTimeoutSeconds;
    return setup;
}

// Without a control group per build the kernel holds no build to a memory limit: refused
// when the limit was asked for, said loudly otherwise.
bool checkControlGroups(const Options& options, const ControlGroups& groups)
{
    if (groups.usable())
        return true;
    if (options.buildMemoryGiven) {
        fail("cannot hold builds to --build-memory: " + groups.missing()
            + ". The service needs a writable cgroup v2 group with the memory and pids "
              "controllers, or writable cgroup v1 memory and pids hierarchies.");
        return false;
    }
    std::fprintf(stderr,
        "zel-buildd: WARNING: builds get no memory or process limit of their own (%s); a "
        "build can take the host's memory, and concurrent builds share one process limit "
        "per user.\n",
        qPrintable(groups.missing()));
    return true;
}

// The trial step runs where builds will run: in the sandbox here, or as a job on the
// cluster (also without the sandbox, to learn that the cluster takes jobs).
bool prepareRunner(const Options& options, const Sandbox& sandbox, BuildRunner& runner)
{
    if (!sandbox.enabled()) {
        std::fprintf(stderr,
            "zel-buildd: WARNING: --no-sandbox: build steps run unconfined as this service's "
            "user; any build can read and change every project, the users file and the TLS "
            "key. Use it only when every user is trusted.\n");
    }
    if (options.runner == "slurm") {
        // probe() returns the reason for a failure and nothing on success, so a set value is the
        // failing case.
        if (const auto failure = runner.probe()) {
            fail("cannot run builds on the Slurm cluster: " + *failure);
            return false;
        }
        return true;
    }
    // An unconfined local build has no sandbox to try out, so the probe is skipped.
    if (!sandbox.enabled())
        return true;
    if (const auto failure = runner.probe()) {
        fail("cannot set up the build sandbox: " + *failure
            + ". Builds are never run unconfined by default; start with --no-sandbox to run "
              "them without it (unsafe with more than one user).");
        return false;
    }
    return true;
}

CompileCache::Setup compileCacheSetup(const Options& options, const QString& workFolder)
{
    CompileCache::Setup setup;
    setup.enabled = options.compileCache;
    // Without --work-dir this lies in the temporary work folder, so the cache is lost when the
    // service ends.
    setup.folder = workFolder + "/.ccache";
    setup.sizeBytes = qint64(options.compileCacheMiB) * 1024 * 1024;
    // The cluster's trial job checks the nodes instead.
    if (setup.enabled && options.runner == "local"
        && QStandardPaths::findExecutable("ccache").isEmpty()) {
        std::fprintf(stderr,
            "zel-buildd: WARNING: ccache is not installed: builds run without a compile "
            "cache (install ccache, or start with --no-compile-cache to silence this).\n");
        setup.enabled = false;
    }
    return setup;
}

// The CPUs this process may run on, which taskset, systemd's CPUAffinity= and a cgroup
// cpuset all narrow; Qt 5's idealThreadCount counts every online CPU instead.
int usableCpus()
{
    // A machine with more CPUs than a set holds refuses the smaller set.
    for (int size = CPU_SETSIZE; size <= 1 << 20; size *= 2) {
        const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(
            CPU_ALLOC(size), [](cpu_set_t* cpus) { CPU_FREE(cpus); });
        if (!set)
            break;
        const size_t bytes = CPU_ALLOC_SIZE(size);
        if (::sched_getaffinity(0, bytes, set.get()) == 0)
            return std::max(1, CPU_COUNT_S(bytes, set.get()));
        if (errno != EINVAL)
            break;
    }
    return QThread::idealThreadCount();
}

int cpusPerBuild(const Options& options)
{
    if (options.buildCpus > 0)
        return options.buildCpus;
    if (options.runner == "slurm")
        return 1;
    return std::max(1, usableCpus() / options.jobs);
}

// LocalRunner keeps a reference to `sandbox`, so the sandbox must outlive the runner.
// parseOptions() lets only two names through, which is why anything but local is slurm here.
std::unique_ptr<BuildRunner> makeRunner(
    const Options& options, const Sandbox& sandbox, const QString& workFolder)
{
    if (options.runner == "local")
        return std::make_unique<LocalRunner>(sandbox, cpusPerBuild(options));
    SlurmSetup setup;
    setup.partition = options.slurmPartition;
    setup.cpus = cpusPerBuild(options);
    setup.memoryBytes = qint64(options.buildMemoryMiB) * 1024 * 1024;
    setup.workFolder = workFolder;
    setup.compileCache = options.compileCache;
    return std::make_unique<SlurmRunner>(sandbox, setup);
}

// Jobs of builds the last run of the service started and will never collect: they are
// cancelled before those builds are reported as ended by the restart.
void cancelLeftoverJobs(const std::vector<ProjectRecord>& records, BuildRunner* runner)
{
    auto* cluster = dynamic_cast<SlurmRunner*>(runner);
    if (!cluster)
        return;
    QStringList jobIds;
    for (const auto& record : records) {
        const auto status = record.state.status;
        if ((status == BuildStatus::Queued || status == BuildStatus::Building)
            && !record.state.jobId.isEmpty())
            jobIds.append(record.state.jobId);
    }
    cluster->cancelJobs(jobIds);
}

std::shared_ptr<const UserTable> loadUsers(const QString& path, QString* error)
{
    auto users = std::make_shared<UserTable>();
    std::string why;
    if (!users->load(QFile::encodeName(path).toStdString(), &why)) {
        *error = QString::fromStdString(why);
        return nullptr;
    }
    return users;
}

// SIGHUP: the configuration file and the command line again, then the users file, the
// targets and the quota they name. What cannot be read stays as it was, and the log says
// why; the rest of the options take effect at the next start.
void reload(const QStringList& commandLine, bool https, Service* service,
    const std::function<void(qint64 quotaBytes)>& setQuota)
{
    const auto options = parseOptions(commandLine);
    if (!options || !checkServiceOptions(*options)) {
        fail("reload: the configuration stays as it was (the line above says why)");
        return;
    }
    QString error;
    if (const auto users = loadUsers(options->usersFile, &error))
        service->setUsers(users);
    else
        fail("reload: the users file stays as it was: " + error);
    if (const auto targets = loadTargets(options->targetsFile, &error))
        service->setTargets(std::make_shared<const TargetTable>(*targets));
    else
        fail("reload: the targets stay as they were: " + error);
    reloadTls(*options, https);
    setQuota(qint64(options->quotaMiB) * 1024 * 1024);
    std::fprintf(stderr, "zel-buildd: reloaded the configuration\n");
}

// A store that is not there yet beside project folders means their records are lost (a
// wrong file removed, a store on another disk): starting would leave every project unknown.
bool storeFitsFolders(const QString& storePath, const QString& workFolder)
{
    const auto folders = projectFolders(workFolder);
    if (folders.isEmpty() || QFileInfo::exists(storePath))
        return true;
    fail(QString("the project store %1 is missing, but the work folder holds %2 project folders. "
                 "Put back the store (from a backup), or move the folders out of %3 to start "
                 "without them; nothing was changed.")
             .arg(storePath)
             .arg(folders.size())
             .arg(workFolder));
    return false;
}

// `backup FILE`: a consistent copy of the project store, also while the service runs.
int backUpStore(const Options& options)
{
    if (options.command.size() != 2 || options.workFolder.isEmpty()) {
        fail("backup needs --work-dir DIR (or --config FILE that names it) and one FILE");
        return ExitUsageError;
    }
    const auto storePath = options.workFolder + "/projects.sqlite";
    if (!QFileInfo::exists(storePath)) {
        fail("there is no project store " + storePath);
        return ExitRuntimeError;
    }
    ::umask(077);
    ProjectStore store;
    QString error;
    if (!store.open(storePath, &error) || !store.backup(options.command.at(1), &error)) {
        fail(error);
        return ExitRuntimeError;
    }
    return ExitSuccess;
}

int serve(const Options& options, const QStringList& commandLine)
{
    ::umask(077);
    raiseDescriptorLimit();
    if (!catchReloads()) {
        fail("cannot set up signal handling");
        return ExitRuntimeError;
    }
    QString usersError;
    const auto users = loadUsers(options.usersFile, &usersError);
    if (!users) {
        fail(usersError);
        return ExitUsageError;
    }
    QString targetsError;
    const auto targets = loadTargets(options.targetsFile, &targetsError);
    if (!targets) {
        fail(targetsError);
        return ExitUsageError;
    }
    std::optional<HttpFront::Tls> tls;
    if (!options.certFile.isEmpty()) {
        QString tlsError;
        tls = loadTls(options, &tlsError);
        if (!tls) {
            fail(tlsError);
            return ExitUsageError;
        }
    }
    std::unique_ptr<QTemporaryDir> temporaryWorkFolder;
    const auto workFolder = prepareWorkFolder(options, &temporaryWorkFolder);
    if (!workFolder)
        return ExitRuntimeError;
    ServicePid pid;
    QString pidError;
    if (!pid.claim(*workFolder, &pidError)) {
        fail(pidError);
        return ExitRuntimeError;
    }
    BuildVolume::releaseLeftovers(*workFolder);

    // A build on the cluster runs in its job's control group on the node, not in one here.
    const auto groups = options.runner == "local" ? std::make_unique<ControlGroups>() : nullptr;
    if (groups && !checkControlGroups(options, *groups))
        return ExitRuntimeError;
    const Sandbox sandbox(sandboxSetup(options, *workFolder, groups.get()));
    const auto runner = makeRunner(options, sandbox, *workFolder);
    if (!prepareRunner(options, sandbox, *runner))
        return ExitRuntimeError;

    int port = 0;
    const int listening = listenOn(options, &port);
    if (listening < 0)
        return ExitRuntimeError;
    if (!prepareSignalHandling()) {
        ::close(listening);
        fail("cannot set up signal handling");
        return ExitRuntimeError;
    }

    AuthStore auth;
    ProjectStore store;
    const auto storePath = *workFolder + "/projects.sqlite";
    QString storeError;
    if (!storeFitsFolders(storePath, *workFolder)) {
        ::close(listening);
        return ExitRuntimeError;
    }
    std::optional<std::vector<ProjectRecord>> records;
    if (!store.open(storePath, &storeError) || !(records = store.load(&storeError))) {
        ::close(listening);
        fail(storeError
            + ". The project folders are kept; put back the store (from a "
              "backup, or recovered with sqlite3's .recover), or move it and the "
              "project folders away to start without them.");
        return ExitRuntimeError;
    }
    ProjectRegistry projects;
    cancelLeftoverJobs(*records, runner.get());
    restoreProjects(&store, std::move(*records), *targets, *workFolder, &projects);
    const CompileCache cache(compileCacheSetup(options, *workFolder));
    BuildQueue builds(options.jobs, options.waitingPerUser,
        std::chrono::seconds(options.buildTimeoutSeconds), sandbox, *runner, &cache);
    ServiceLimits serviceLimits;
    serviceLimits.quotaBytes = qint64(options.quotaMiB) * 1024 * 1024;
    serviceLimits.https = tls.has_value();
    serviceLimits.uploadsPerUser = options.waitingPerUser;
    serviceLimits.webPages = options.webPages;
    std::string metricsError;
    serviceLimits.metricsFrom
        = *AddressFilter::parse(options.metricsFrom.toStdString(), &metricsError);
    SignInGuard guard;
    Service service(users, std::make_shared<const TargetTable>(*targets), &auth, &guard, &projects,
        &builds, *workFolder, serviceLimits);
    Workspaces workspaces(*workFolder + "/.workspaces",
        qint64(options.workspaceLimitMiB) * 1024 * 1024,
        std::chrono::hours(24) * options.workspaceDays);
    workspaces.load();
    // Projects and workspaces share the quota.
    const auto setQuota = [&](qint64 quotaBytes) {
        service.setQuota(quotaBytes);
        workspaces.setQuota(
            quotaBytes, [&projects](const QString& owner) { return projects.diskBytes(owner); });
    };
    setQuota(serviceLimits.quotaBytes);
    service.setWorkspaces(&workspaces);
    builds.setWorkspaces(&workspaces);
    if (auto* local = dynamic_cast<LocalRunner*>(runner.get()))
        local->setDiskRoom([&service](const QString& owner, qint64 bytes) -> std::shared_ptr<void> {
            return service.holdDisk(owner, bytes);
        });
    RetentionSweeper sweeper(&projects, std::chrono::seconds(options.keepSeconds));
    HttpLimits limits;
    limits.maxBodyBytes = maxUploadBytes;
    limits.idleSeconds = static_cast<unsigned>(options.idleSeconds);
    limits.headSeconds = static_cast<unsigned>(options.headSeconds);
    HttpFront front([&service](HttpRequest& request) { return service.admit(request); },
        [&service](const HttpRequest& request, const HttpFront::Respond& respond) {
            service.handle(request, respond);
        },
        *workFolder + "/.incoming", limits);
    service.setConnectionCount([&front] { return front.connections(); });
    projects.setTimingObserver(
        [&service](BuildStatus status, double seconds) { service.observeTiming(status, seconds); });
    QString frontError;
    if (!front.start(listening, tls, &frontError)) {
        ::close(listening);
        fail(frontError);
        return tls ? ExitUsageError : ExitRuntimeError;
    }
    if (!options.portFile.isEmpty() && !writePortFile(options.portFile, port)) {
        fail("cannot write the port file " + options.portFile);
        return ExitRuntimeError;
    }
    announce(options, port);

    waitForShutdown([&] { reload(commandLine, tls.has_value(), &service, setQuota); });
    service.closeLanes();
    front.stop();
    sweeper.stop();
    builds.shutdown();
    store.flush();
    return ExitSuccess;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("zel-buildd");
    const auto options = parseOptions(app.arguments());
    if (!options)
        return ExitUsageError;
    if (!options->hashPasswordUser.isEmpty())
        return printUserLine(*options);
    if (options->command.value(0) == "user") {
        if (options->usersFile.isEmpty()) {
            fail("a user command needs --users FILE, or --config FILE that names it");
            return ExitUsageError;
        }
        return runUserCommand(options->command.mid(1),
            { options->usersFile, options->workFolder, options->iterations });
    }
    if (options->command.value(0) == "backup")
        return backUpStore(*options);
    if (!options->command.isEmpty()) {
        fail("unexpected argument " + options->command.first());
        return ExitUsageError;
    }
    if (!checkServiceOptions(*options))
        return ExitUsageError;
    return serve(*options, app.arguments());
}
