#include "buildservice.h"

#include "testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>

#include <algorithm>

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

namespace {

constexpr int startTimeoutMs = 30000;
constexpr int replyTimeoutMs = 30000;
constexpr int stopTimeoutMs = 30000;
constexpr int pollIntervalMs = 100;

// The permissions are narrowed before the content is written, so the bytes do not sit in a file
// with wider access even briefly.
bool writePrivateFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
        && file.write(bytes) == bytes.size() && file.flush();
}

// Marking instead of closing keeps QProcess's own start-up pipe working until the exec.
void markDescriptorsCloseOnExec()
{
    // Starts at 3 to leave standard input, output and error to the child. A kernel without this
    // call or flag makes it fail, and the loop below marks the descriptors one by one; for numbers
    // that are not open, fcntl() just returns an error.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    const long highest = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < highest; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

} // namespace

StandardDescriptorsProcess::StandardDescriptorsProcess()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 takes a function to run in the child between fork and exec; Qt 5 has the virtual
    // setupChildProcess() for the same moment.
    setChildProcessModifier(markDescriptorsCloseOnExec);
#endif
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void StandardDescriptorsProcess::setupChildProcess()
{
    markDescriptorsCloseOnExec();
}
#endif

bool HttpReply::hasHeader(const QByteArray& name) const
{
    return std::any_of(headers.begin(), headers.end(),
        [&](const auto& pair) { return pair.first.toLower() == name.toLower(); });
}

// Returns the first match, ignoring case. An absent header and an empty one both give an empty
// array; hasHeader() tells them apart.
QByteArray HttpReply::header(const QByteArray& name) const
{
    for (const auto& pair : headers) {
        if (pair.first.toLower() == name.toLower())
            return pair.second;
    }
    return {};
}

// Qt joins repeated Set-Cookie headers with newlines, so each line is one cookie. "ZELSSO=abc;
// Path=/" gives "abc" for ZELSSO; the equals sign in the comparison keeps a longer name with the
// same beginning from matching.
QByteArray HttpReply::cookie(const QByteArray& name) const
{
    for (const auto& line : header("Set-Cookie").split('\n')) {
        const auto pair = line.split(';').first().trimmed();
        if (pair.startsWith(name + '='))
            return pair.mid(name.size() + 1);
    }
    return {};
}

QJsonObject HttpReply::result() const
{
    // A missing or empty "results" ends in an empty object, so callers can look up keys without
    // checking first.
    return json()["results"].toArray().first().toObject();
}

QJsonObject HttpReply::jsonObject(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

BuildService::BuildService() = default;

// Waits after the kill so that the child is gone before the members it depends on are destroyed.
BuildService::~BuildService()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(stopTimeoutMs);
    }
}

QString BuildService::binary()
{
    return qEnvironmentVariable("ZEL_BUILDD");
}

QByteArray BuildService::userLine(const ServiceAccount& account, int iterations)
{
    QProcess hasher;
    hasher.start(binary(),
        { QStringLiteral("--hash-password"), QString::fromUtf8(account.user),
            QStringLiteral("--iterations"), QString::number(iterations) });
    // The password goes through standard input, which keeps it out of the process list; closing
    // the channel tells the hasher that no more input follows.
    hasher.write(account.password + '\n');
    hasher.closeWriteChannel();
    if (!hasher.waitForFinished(startTimeoutMs) || hasher.exitCode() != 0)
        return {};
    return hasher.readAllStandardOutput();
}

// Returns an empty path when writing fails, which start() turns into its error text.
QString BuildService::writeUsersFile(const QList<ServiceAccount>& accounts)
{
    QByteArray lines;
    for (const auto& account : accounts)
        lines += userLine(account);
    const auto path = folder_.filePath(QStringLiteral("users"));
    return writePrivateFile(path, lines) ? path : QString();
}

QString BuildService::start(const Options& options)
{
    if (!QFileInfo(binary()).isExecutable())
        return QStringLiteral("set ZEL_BUILDD to the zel-buildd binary");
    if (!folder_.isValid())
        return QStringLiteral("no temporary folder");
    options_ = options;
    const auto usersFile = writeUsersFile(options.accounts);
    if (usersFile.isEmpty())
        return QStringLiteral("cannot write the users file");
    workFolder_ = options.workFolder.isEmpty() ? folder_.filePath(QStringLiteral("work"))
                                               : options.workFolder;
    if (!options.workDiskSize.isEmpty() && !workDisk_) {
        workDisk_ = std::make_unique<SmallFileSystem>(workFolder_, options.workDiskSize);
        if (!workDisk_->mounted)
            return QStringLiteral("cannot mount a file system on the work folder");
    }
    QStringList arguments { QStringLiteral("--users"), usersFile, QStringLiteral("--host"),
        QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0"),
        QStringLiteral("--port-file"), folder_.filePath(QStringLiteral("port")),
        QStringLiteral("--work-dir"), workFolder_ };
    if (options.https) {
        if (tls_.isNull())
            tls_ = TlsCertificate::generate(folder_.path());
        if (tls_.isNull())
            return QStringLiteral("openssl could not make a certificate");
        arguments << QStringLiteral("--cert") << tls_.certificatePath << QStringLiteral("--key")
                  << tls_.keyPath;
    }
    QFile::remove(folder_.filePath(QStringLiteral("port")));
    errors_.clear();
    output_.clear();
    network_ = std::make_unique<QNetworkAccessManager>();
    const auto command
        = options.launcher + QStringList { binary() } + arguments + options.arguments;
    process_.start(command.first(), command.mid(1));

    const auto announcement = QRegularExpression(
        QStringLiteral("zel-buildd listening on https?://127\\.0\\.0\\.1:(\\d+)\n"));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < startTimeoutMs) {
        const auto found = announcement.match(QString::fromUtf8(output()));
        if (found.hasMatch()) {
            port_ = found.captured(1).toInt();
            return {};
        }
        if (process_.state() == QProcess::NotRunning)
            break;
        process_.waitForReadyRead(pollIntervalMs);
    }
    process_.waitForFinished(pollIntervalMs);
    return QStringLiteral("zel-buildd did not start: ") + QString::fromUtf8(errors());
}

BuildService::Options BuildService::optionsFor(
    const QList<ServiceAccount>& accounts, const QStringList& arguments)
{
    Options options;
    options.accounts = accounts;
    options.arguments = arguments;
    return options;
}

QString BuildService::start(const QList<ServiceAccount>& accounts, const QStringList& arguments)
{
    return start(optionsFor(accounts, arguments));
}

QString BuildService::startSignedIn(const Options& options, QByteArray* sessionHeader)
{
    const auto error = start(options);
    if (!error.isEmpty())
        return error;
    const auto trace = signIn();
    if (trace.sessionId.isEmpty())
        return QStringLiteral("the service did not sign in ") + QString::fromUtf8(options.accounts.first().user);
    *sessionHeader = trace.sessionHeader();
    return {};
}

QString BuildService::startSignedIn(const QList<ServiceAccount>& accounts,
    const QStringList& arguments, QByteArray* sessionHeader)
{
    return startSignedIn(optionsFor(accounts, arguments), sessionHeader);
}

// Gives the exit code, or -1 after a crash or when the process outlasts the timeout; in that last
// case it is still running. A process that had already ended reports the code it left.
int BuildService::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    process_.terminate();
    if (!process_.waitForFinished(stopTimeoutMs))
        return -1;
    errors();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

// Unlike stop(), this gives the service no chance to clean up.
void BuildService::kill()
{
    process_.kill();
    process_.waitForFinished(stopTimeoutMs);
}

QUrl BuildService::url(const QString& pathAndQuery) const
{
    // The path is inserted last because a percent escape in it, such as %20, would be taken for a
    // placeholder by a later arg(). fromEncoded() keeps such escapes, so callers pass text that is
    // already encoded.
    return QUrl::fromEncoded(
        QStringLiteral("%1://127.0.0.1:%2%3")
            .arg(options_.https ? QStringLiteral("https") : QStringLiteral("http"))
            .arg(port_)
            .arg(pathAndQuery)
            .toUtf8());
}

// Reading empties the process's buffer, so the text is collected in errors_ and each call returns
// everything since the start.
QByteArray BuildService::errors()
{
    errors_ += process_.readAllStandardError();
    return errors_;
}

QByteArray BuildService::output()
{
    output_ += process_.readAllStandardOutput();
    return output_;
}

HttpReply BuildService::send(const QByteArray& verb, const QString& pathAndQuery,
    const QByteArray& cookie, const QByteArray& body,
    const QList<QPair<QByteArray, QByteArray>>& headers)
{
    QNetworkRequest request(url(pathAndQuery));
    // Redirects are handed back as they are, so the caller sees their status and the cookies they
    // set.
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Exactly the cookies the caller names, never the jar's.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (options_.https) {
        auto tls = QSslConfiguration::defaultConfiguration();
        // Replaces the system's authorities, so the connection succeeds only with a certificate
        // the generated one vouches for.
        tls.setCaCertificates({ tls_.certificate });
        request.setSslConfiguration(tls);
    }
    if (!cookie.isEmpty())
        request.setRawHeader("Cookie", cookie);
    for (const auto& header : headers)
        request.setRawHeader(header.first, header.second);
    QElapsedTimer clock;
    clock.start();
    // A GET goes out without the body argument.
    QNetworkReply* reply
        = verb == "GET" ? network_->get(request) : network_->sendCustomRequest(request, verb, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    HttpReply result;
    // The second check covers a reply that finished without wait() noticing it. On a timeout
    // finished stays false, and error alone does not reveal that.
    result.finished = finished.wait(replyTimeoutMs) || !finished.isEmpty();
    result.elapsedMs = clock.elapsed();
    result.error = reply->error();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    // Ends a request that timed out. It comes after the results are taken, because aborting would
    // change the error and close the reply.
    reply->abort();
    reply->deleteLater();
    return result;
}

HttpReply BuildService::fetchLoginForm(QString* loginTicket)
{
    static const QRegularExpression ticketField(
        QStringLiteral(R"re(<input type="hidden" name="lt" value="(LT-[0-9a-f]{16,})">)re"));
    const auto reply = send("GET", QStringLiteral("/sso/login"));
    *loginTicket = ticketField.match(QString::fromUtf8(reply.body)).captured(1);
    return reply;
}

HttpReply BuildService::authenticate(const QString& loginTicket, const QByteArray& user,
    const QByteArray& password, const QByteArray& portalCookie)
{
    // Encoding keeps a password such as "a&b" in one parameter, as "a%26b". The result is plain
    // ASCII, so the Latin-1 conversion below loses nothing.
    const auto query = "/sso/auth?lt=" + QUrl::toPercentEncoding(loginTicket)
        + "&username=" + QUrl::toPercentEncoding(QString::fromUtf8(user))
        + "&password=" + QUrl::toPercentEncoding(QString::fromUtf8(password));
    return send("GET", QString::fromLatin1(query),
        portalCookie.isEmpty() ? QByteArray() : "ZELPORTAL=" + portalCookie);
}

// Stops after a refused login with ssoTicket and sessionId empty, so the trace shows how far it
// got. The fields hold bare cookie values; a Cookie header needs the name and an equals sign in
// front.
SignInTrace BuildService::signIn(const ServiceAccount& account)
{
    SignInTrace trace;
    trace.portalCookie = fetchLoginForm(&trace.loginTicket).cookie("ZELPORTAL");
    trace.ssoTicket
        = authenticate(trace.loginTicket, account.user, account.password, trace.portalCookie)
              .cookie("ZELSSO");
    if (trace.ssoTicket.isEmpty())
        return trace;
    trace.sessionId
        = send("GET", QStringLiteral("/signin"), "ZELSSO=" + trace.ssoTicket).cookie("ZELSESSION");
    return trace;
}

HttpReply BuildService::upload(
    const QByteArray& sessionHeader, const QByteArray& archive, const QString& selection)
{
    // sessionHeader is sent as the whole Cookie header, so it has to be in name=value form. The
    // selection is appended as the query and must already be encoded.
    return send("POST", QStringLiteral("/upload?") + selection, sessionHeader, archive,
        { { "Content-Type", "application/zip" },
            { "Content-Disposition", "attachment; filename=project.zip" } });
}

HttpReply BuildService::waitForBuild(
    const QString& project, const QByteArray& sessionHeader, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QString query = QStringLiteral("/status?project=") + project;
    for (;;) {
        auto reply = send("GET", query, sessionHeader);
        const auto result = reply.result();
        const auto status = result["status"].toString();
        if (reply.status != 200
            || (status != QLatin1String("queued") && status != QLatin1String("building"))
            || clock.elapsed() > timeoutMs)
            return reply;
        // The service answers once the state or the log has changed.
        query = QStringLiteral("/status?project=%1&wait=5&seen=%2&after=%3")
                    .arg(project, status)
                    .arg(qint64(result["logEnd"].toDouble()));
    }
}

QString BuildService::writeWaitingTargets(const QString& folder)
{
    const auto path = folder + "/targets.json";
    const QByteArray json = R"json({"targets":[{"os":"linux","qt":["5.15"],
"configure":["sh","-c","while [ ! -e {src}/go ]; do sleep 0.01; done","waiting"],
"build":["true"],"install":["true"]}]})json";
    return writeFile(path, json) ? path : QString();
}

bool BuildService::releaseBuild(const QString& project) const
{
    return writeFile(workFolder_ + '/' + project + "/src/go", {});
}

bool BuildService::stepStarted(const QString& project, const QByteArray& sessionHeader)
{
    return send("GET", "/status?project=" + project, sessionHeader)
        .result()["log"]
        .toString()
        .startsWith("$ ");
}
