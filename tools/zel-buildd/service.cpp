#include "service.h"

#include "archive/archive.h"
#include "auth/authstore.h"
#include "auth/cookies.h"
#include "auth/hex.h"
#include "auth/users.h"
#include "build/buildoptions.h"
#include "build/buildqueue.h"
#include "build/targets.h"
#include "http/headertext.h"
#include "store/project.h"
#include "store/workspaces.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

#include <sys/statvfs.h>
#include <unistd.h>

namespace zelbuildd {

namespace {

std::string compactJson(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

HttpReply notSignedIn()
{
    return errorReply(401, "not signed in");
}

// The same reply for a project that does not exist and one of another user, so an id
// tells a stranger nothing.
HttpReply unknownProject()
{
    return errorReply(404, "unknown project");
}

// An invalid time, such as the end of a build that has not ended, becomes an empty string, so the
// JSON member is present either way.
QString timeText(const QDateTime& time)
{
    return time.isValid() ? time.toString(Qt::ISODateWithMs) : QString();
}

HttpReply tooManyWaiting()
{
    return errorReply(429, "too many of your builds are waiting; upload again when one has ended");
}

HttpReply tooManyUploads()
{
    return errorReply(
        429, "too many of your uploads are in progress; upload again when one has been answered");
}

HttpReply quotaUsedUp()
{
    return errorReply(
        507, "your disk quota is used up; finished projects are removed after the retention time");
}

HttpReply serverDiskFull()
{
    return errorReply(507, "the server's disk is full; try again later");
}

HttpReply refusedForeignRequest()
{
    return errorReply(403, "a request from a page of another site is refused");
}

HttpReply busy()
{
    return errorReply(503, "the service is busy; try again in a few seconds");
}

std::string resultsJson(const QString& projectId, const QString& status, const QByteArray& log,
    const QStringList& binaries, qint64 logEnd = -1, qint64 seconds = -1, int ahead = -1)
{
    QJsonObject result { { "status", status }, { "log", QString::fromUtf8(log) },
        { "binaries", QJsonArray::fromStringList(binaries) } };
    if (logEnd >= 0)
        result.insert("logEnd", double(logEnd));
    if (seconds >= 0)
        result.insert("seconds", double(seconds));
    if (ahead >= 0)
        result.insert("ahead", ahead);
    return compactJson({ { "project", projectId }, { "results", QJsonArray { result } } });
}

// Whole seconds from the upload's acceptance to the build's end, or to now
// while it goes on; -1 for a record older than the acceptance time.
qint64 secondsOf(const Project::Snapshot& state)
{
    if (!state.created.isValid())
        return -1;
    const QDateTime until = state.ended.isValid() ? state.ended : QDateTime::currentDateTimeUtc();
    return qMax<qint64>(0, state.created.msecsTo(until) / 1000);
}

HttpReply statusReply(const Project& project, const BuildQueue& queue)
{
    const auto state = project.snapshot();
    return jsonReply(200,
        resultsJson(project.id(), statusName(state.status), state.log, state.binaries, state.logEnd,
            secondsOf(state), state.status == BuildStatus::Queued ? queue.ahead(project) : -1));
}

// A non-negative whole number of a query, or `fallback` when it is absent or malformed.
qint64 wholeNumber(const HttpRequest& request, const char* name, qint64 fallback)
{
    bool ok = false;
    const qint64 value = QString::fromStdString(request.queryValue(name)).toLongLong(&ok);
    return ok && value >= 0 ? value : fallback;
}

BuildStatus statusNamed(const QString& name, BuildStatus fallback)
{
    for (auto status : allBuildStatuses) {
        if (statusName(status) == name)
            return status;
    }
    return fallback;
}

// Returns a list because a browser may send several cookies of one name; the callers hand the
// whole list to the auth store instead of picking one.
std::vector<std::string> requestCookies(const HttpRequest& request, const char* name)
{
    return cookieValues(request.headerValues("cookie"), name);
}

// "http://host:80" and "http://host" are one origin.
std::string withoutDefaultPort(const std::string& origin)
{
    const std::string port = origin.rfind("https://", 0) == 0 ? ":443" : ":80";
    // The length test comes first because the sizes are unsigned: subtracting a longer port from a
    // shorter origin would wrap round, and compare() would throw.
    if (origin.size() > port.size()
        && origin.compare(origin.size() - port.size(), port.size(), port) == 0)
        return origin.substr(0, origin.size() - port.size());
    return origin;
}

bool isZipContentType(const std::string& header)
{
    // Parameters after the first ';' are dropped, so "Application/Zip; x=1" counts as
    // "application/zip". Without a ';' find() gives npos and the whole header is used.
    const auto type = lowerCase(trimmed(header.substr(0, header.find(';'))));
    return type == "application/zip" || type == "application/x-zip-compressed";
}

QString param(const HttpRequest& request, const char* name)
{
    return QString::fromStdString(request.queryValue(name));
}

// "attachment; filename=hello.zip" gives "hello": letters, digits, '.', '-'
// and '_' only, so the name can never become a path.
QString archiveStem(const HttpRequest& request)
{
    // The opening quote is optional and the capture stops at the next quote or semicolon, so both
    // quoted and bare names match. A missing header or name gives an empty capture, and the stem
    // is then empty.
    static const QRegularExpression fileName(QStringLiteral("filename=\"?([^\";]*)"));
    const auto disposition = QString::fromStdString(request.header("content-disposition"));
    QString stem = fileName.match(disposition).captured(1).trimmed();
    if (stem.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive))
        stem.chop(4);
    // Replacing comes before stripping the leading dots: "../x.zip" is cut to "../x", turns into
    // ".._x" and ends as "_x". A name made only of dots ends up empty.
    stem.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
    while (stem.startsWith(QLatin1Char('.')))
        stem.remove(0, 1);
    return stem.left(64);
}

// One text for a wrong password, an unknown name and a spent form, so the reply does not tell
// which of them it was.
const char wrongCredentials[] = "The user name or password is wrong, or the form has expired.";

// Both arguments go into the page unescaped, so they must hold no HTML characters. The notices
// passed in this code are fixed text, at most with a number in it. The field names lt, username
// and password are the ones authenticate() reads back.
std::string loginPageHtml(const std::string& loginTicket, const std::string& notice)
{
    const std::string paragraph
        = notice.empty() ? std::string() : "<p class=\"error\">" + notice + "</p>\n";
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>zel-buildd sign-in"
           "</title></head>\n<body>\n<h1>Sign in</h1>\n"
        + paragraph
        + "<form method=\"get\" action=\"/sso/auth\">\n"
          "<input type=\"hidden\" name=\"lt\" value=\""
        + loginTicket
        + "\">\n"
          "<label>User name <input type=\"text\" name=\"username\"></label>\n"
          "<label>Password <input type=\"password\" name=\"password\"></label>\n"
          "<button type=\"submit\">Sign in</button>\n</form>\n</body></html>\n";
}

// Null when the table has no such pair. uploadRefusal() turns that into a 400, which is why
// unpackUpload() may dereference the result for the same request.
const Target* requestedTarget(const TargetTable& targets, const HttpRequest& request)
{
    return targets.find(param(request, "pSet[os]"), param(request, "pSet[qt]"));
}

} // namespace

Service::Service(std::shared_ptr<const UserTable> users, std::shared_ptr<const TargetTable> targets,
    AuthStore* auth, SignInGuard* guard, ProjectRegistry* projects, BuildQueue* builds,
    const QString& workFolder, const ServiceLimits& limits)
    : users_(std::move(users))
    , targets_(std::move(targets))
    , auth_(auth)
    , guard_(guard)
    , projects_(projects)
    , builds_(builds)
    , workFolder_(workFolder)
    , limits_(limits)
    , ledger_(
          [this](const QString& owner) {
              return projects_->diskBytes(owner)
                  + (workspaces_ ? workspaces_->diskBytes(owner) : 0);
          },
          limits.quotaBytes, limits.uploadsPerUser)
    , statusWaits_(std::make_shared<StatusWaits>())
    , passwordChecks_(limits.passwordThreads, limits.passwordChecksWaiting)
    , unpacking_(limits.unpackThreads, limits.unpacksWaiting)
{
    const auto open = [this](HttpReply (Service::*handler)(const HttpRequest&)) {
        return [this, handler](const HttpRequest& request, const Respond& respond) {
            respond((this->*handler)(request));
        };
    };
    // A password check costs a deliberately slow hash.
    const auto checkingPassword = [this](HttpReply (Service::*handler)(const HttpRequest&)) {
        return [this, handler](const HttpRequest& request, const Respond& respond) {
            if (!passwordChecks_.submit(
                    {}, [this, handler, &request, respond] { respond((this->*handler)(request)); },
                    [respond] { respond(busy()); }))
                respond(busy());
        };
    };
    projects->setProgressObserver([waits = std::weak_ptr<StatusWaits>(statusWaits_)] {
        if (const auto alive = waits.lock())
            alive->wake();
    });
    routes_ = {
        { "GET", "/healthz", false, open(&Service::health) },
        { "GET", "/metrics", false, open(&Service::metrics) },
        { "GET", "/sso/login", false, open(&Service::showLoginPage) },
        { "GET", "/sso/auth", false, checkingPassword(&Service::authenticate) },
        { "GET", "/signin", false, open(&Service::signIn) },
        { "GET", "/signout", false, open(&Service::signOut) },
        { "POST", "/signout", false, open(&Service::signOut) },
        { "GET", "/properties", true, requireSession(&Service::properties) },
        { "POST", "/upload", true, requireSession(&Service::upload) },
        { "GET", "/status", true, requireSession(&Service::status) },
        { "GET", "/download", true, requireSession(&Service::download) },
        { "GET", "/projects", true, requireSession(&Service::listProjects) },
        { "GET", "/workspace", true, requireSession(&Service::workspace) },
        { "POST", "/cancel", true, requireSession(&Service::cancel) },
    };
    if (limits.webPages) {
        for (const auto& path : WebPages::paths())
            routes_.push_back({ "GET", path.c_str(), false, open(&Service::showPage) });
        routes_.push_back({ "POST", "/web/cancel", true, open(&Service::cancelFromPage) });
        routes_.push_back({ "POST", "/web/signout", true, open(&Service::signOutFromPage) });
    }
}

std::shared_ptr<const UserTable> Service::users() const
{
    return std::atomic_load(&users_);
}

std::shared_ptr<const TargetTable> Service::targets() const
{
    return std::atomic_load(&targets_);
}

void Service::setUsers(std::shared_ptr<const UserTable> users)
{
    std::atomic_store(&users_, users);
    auth_->endSessionsUnless([&users](const std::string& user) { return users->admits(user); });
}

void Service::setTargets(std::shared_ptr<const TargetTable> targets)
{
    std::atomic_store(&targets_, std::move(targets));
}

void Service::setQuota(qint64 quotaBytes)
{
    ledger_.setQuota(quotaBytes);
}

namespace {

// Names the user and, for a request about a project it could see, the project in the
// request's log line.
Service::Respond loggedFor(
    const std::string& user, const HttpRequest& request, const Service::Respond& respond)
{
    return [user, &request, respond](HttpReply reply) {
        reply.user = user;
        if (reply.project.empty() && reply.status < 400)
            reply.project = request.queryValue("project");
        respond(std::move(reply));
    };
}

} // namespace

Service::Handler Service::requireSession(SignedInHandler handler)
{
    return [this, handler](const HttpRequest& request, const Respond& respond) {
        const auto user = sessionUser(request);
        if (user)
            loggedFor(*user, request, respond)((this->*handler)(*user, request));
        else
            respond(notSignedIn());
    };
}

Service::Handler Service::requireSession(SignedInAsyncHandler handler)
{
    return [this, handler](const HttpRequest& request, const Respond& respond) {
        const auto user = sessionUser(request);
        if (user)
            (this->*handler)(*user, request, loggedFor(*user, request, respond));
        else
            respond(notSignedIn());
    };
}

// Writes the refusal only when it returns null. A known path with another method gives 405, as for
// GET /upload; an unknown path gives 404. Paths must match exactly. The returned pointer refers
// into routes_, so the table must not change while it is in use.
const Service::Route* Service::findRoute(const HttpRequest& request, HttpReply* refusal) const
{
    bool pathKnown = false;
    for (const auto& route : routes_) {
        if (request.path != route.path)
            continue;
        pathKnown = true;
        if (request.method == route.method)
            return &route;
    }
    *refusal = pathKnown ? errorReply(405, "method not allowed") : errorReply(404, "not found");
    return nullptr;
}

std::optional<HttpReply> Service::admit(HttpRequest& request)
{
    auto refusal = admission(request);
    if (refusal)
        metrics_.countReply(refusal->status);
    return refusal;
}

std::optional<HttpReply> Service::admission(HttpRequest& request)
{
    HttpReply refusal;
    const Route* route = findRoute(request, &refusal);
    if (!route)
        return refusal;
    const auto user = route->needsSession ? sessionUser(request) : std::nullopt;
    if (route->needsSession && !user)
        return notSignedIn();
    if (request.path != "/upload")
        return std::nullopt;
    if (auto refused = uploadRefusal(*user, request))
        return refused;
    return holdUploadDisk(*user, request);
}

std::optional<HttpReply> Service::uploadRefusal(
    const std::string& user, const HttpRequest& request) const
{
    if (auto refusal = foreignPageRefusal(request))
        return refusal;
    if (!requestedTarget(*targets(), request))
        return errorReply(400, "unknown target");
    if (!builds_->hasRoom(QString::fromStdString(user)))
        return tooManyWaiting();
    if (!request.queryValue("workspace").empty()
        && (!workspaces_ || !Workspaces::validKey(param(request, "workspace"))))
        return errorReply(400, "a workspace key is 1 to 128 printable ASCII characters");
    QString refusal;
    if (!buildOptionsFrom(request.query, &refusal))
        return errorReply(400, refusal);
    return std::nullopt;
}

std::shared_ptr<UploadLedger::Hold> Service::holdDisk(const QString& owner, qint64 bytes)
{
    return ledger_.holdRoom(owner, bytes);
}

// The body takes its declared length until it is unpacked; a chunked body whatever the
// quota leaves, up to the upload limit, and no more.
std::optional<HttpReply> Service::holdUploadDisk(const std::string& user, HttpRequest& request)
{
    const auto declared = request.header("content-length");
    const qint64 bytes = declared.empty() ? 0 : std::stoll(declared);
    if (!declared.empty() && bytes == 0)
        return errorReply(400, "the archive is empty");
    UploadLedger::Refusal refusal;
    const auto owner = QString::fromStdString(user);
    auto hold = ledger_.hold(owner, bytes, &refusal);
    // Kept workspaces give way to a new upload, the least recently used first.
    if (refusal == UploadLedger::Refusal::Quota && workspaces_
        && workspaces_->makeRoom(owner, bytes))
        hold = ledger_.hold(owner, bytes, &refusal);
    if (refusal == UploadLedger::Refusal::TooManyUploads)
        return tooManyUploads();
    if (!hold)
        return quotaUsedUp();
    const qint64 limit
        = declared.empty() ? std::min(hold->remaining(), qint64(maxUploadBytes)) : bytes;
    if (limit == 0 || !hold->growTo(limit))
        return quotaUsedUp();
    request.bodyLimit = std::make_pair(static_cast<std::uint64_t>(limit), quotaUsedUp());
    request.admission = hold;
    return std::nullopt;
}

// A page of another site in the user's browser may post to us with the user's cookies
// (where the browser still sends them: a page on another port of this host is of the same
// site); such a post names that page's origin.
bool Service::fromForeignPage(const HttpRequest& request) const
{
    const std::string own = (limits_.https ? "https://" : "http://") + request.header("host");
    const auto origins = request.headerValues("origin");
    return std::any_of(origins.begin(), origins.end(), [&own](const std::string& origin) {
        return lowerCase(withoutDefaultPort(trimmed(origin))) != lowerCase(withoutDefaultPort(own));
    });
}

// An upload of a foreign page names that page as its Origin, or is of a type a page may
// send without asking (text/plain, a form, none at all).
std::optional<HttpReply> Service::foreignPageRefusal(const HttpRequest& request) const
{
    if (fromForeignPage(request))
        return errorReply(403, "an upload from a page of another site is refused");
    const auto types = request.headerValues("content-type");
    if (types.size() != 1 || !isZipContentType(types.front()))
        return errorReply(415, "an upload must be sent as Content-Type: application/zip");
    return std::nullopt;
}

void Service::handle(const HttpRequest& request, const Respond& respond)
{
    HttpReply refusal;
    const Route* route = findRoute(request, &refusal);
    const Respond counted = [this, respond](HttpReply reply) {
        metrics_.countReply(reply.status);
        respond(std::move(reply));
    };
    if (route)
        route->handler(request, counted);
    else
        counted(refusal);
}

// 200 while the service can take builds; 503 and the reason when it cannot.
HttpReply Service::health(const HttpRequest&)
{
    const auto reason = unhealthyReason();
    if (reason.empty())
        return jsonReply(200, R"({"status":"ok"})");
    return jsonReply(503,
        compactJson({ { "status", QString("unavailable") },
            { "reason", QString::fromStdString(reason) } }));
}

std::string Service::unhealthyReason() const
{
    struct statvfs disk
    {
    };
    if (::statvfs(QFile::encodeName(workFolder_).constData(), &disk) != 0)
        return "the work folder cannot be read";
    if (disk.f_flag & ST_RDONLY)
        return "the work folder's file system is read-only";
    const auto total = qint64(disk.f_blocks) * qint64(disk.f_frsize);
    const auto free = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    // A build needs room for its upload and its folders: a twentieth of the disk, at most
    // 64 MiB, is the least left over.
    if (free < std::min<qint64>(qint64(64) * 1024 * 1024, total / 20))
        return "the work folder's file system is full (" + std::to_string(free / 1024)
            + " KiB free)";
    if (::access(QFile::encodeName(workFolder_ + "/projects.sqlite").constData(), W_OK) != 0)
        return "the project store is not writable";
    return {};
}

HttpReply Service::metrics(const HttpRequest& request)
{
    if (!limits_.metricsFrom.admits(request.peer))
        return errorReply(403, "the metrics are served to the administrator's addresses only");
    ServiceMetrics::Gauges gauges;
    for (const auto& project : projects_->all()) {
        const auto status = project->snapshot().status;
        ++gauges.builds[status];
        if (status == BuildStatus::Queued)
            ++gauges.buildsWaiting;
    }
    for (const auto& user : users()->names()) {
        const auto owner = QString::fromStdString(user);
        gauges.quotaUsed.emplace_back(
            user, projects_->diskBytes(owner) + (workspaces_ ? workspaces_->diskBytes(owner) : 0));
    }
    gauges.sessions = auth_->sessionCount();
    gauges.connections = connections_ ? connections_() : 0;
    gauges.unpacksWaiting = unpacking_.waiting();
    gauges.passwordChecksWaiting = passwordChecks_.waiting();
    HttpReply reply;
    reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
    reply.body = metrics_.text(gauges);
    return reply;
}

std::optional<std::string> Service::sessionUser(const HttpRequest& request) const
{
    return auth_->sessionUser(requestCookies(request, sessionCookieName));
}

std::optional<std::string> Service::sessionId(const HttpRequest& request) const
{
    for (const auto& id : requestCookies(request, sessionCookieName)) {
        if (auth_->sessionUser({ id }))
            return id;
    }
    return std::nullopt;
}

void Service::setCookie(HttpReply* reply, const char* name, const std::string& value) const
{
    // Scripts never see the tokens, and a page of another site never gets them sent.
    std::string line = std::string(name) + '=' + value + "; Path=/; HttpOnly; SameSite=Strict";
    // An empty value is the way to delete a cookie: Max-Age=0 makes the browser drop it at once.
    // signOut() relies on this.
    if (value.empty())
        line += "; Max-Age=0";
    // Only added under https, because browsers do not return a Secure cookie over plain http and
    // sign-in would then fail.
    if (limits_.https)
        line += "; Secure";
    reply->headers.emplace_back("Set-Cookie", line);
}

// Gives out two halves that authenticate() needs together: the ticket in the form and the portal
// cookie in the header. Failed tries come back through here too, so the page they get carries what
// the next try needs.
HttpReply Service::loginForm(const HttpRequest& request, const std::string& notice)
{
    const auto form
        = auth_->openLoginForm(requestCookies(request, portalCookieName), request.peerGroup);
    HttpReply reply;
    reply.contentType = "text/html";
    reply.body = loginPageHtml(form.loginTicket, notice);
    setCookie(&reply, portalCookieName, form.portalCookie);
    return reply;
}

HttpReply Service::showLoginPage(const HttpRequest& request)
{
    return loginForm(request, {});
}

HttpReply Service::authenticate(const HttpRequest& request)
{
    const bool ticketValid = auth_->redeemLoginTicket(
        request.queryValue("lt"), requestCookies(request, portalCookieName));
    const auto user = request.queryValue("username");
    // Checked before the password, so a guesser waits without costing a hash.
    const auto wait = guard_->waitBeforeTrying(user, request.peerGroup);
    if (wait.count() > 0)
        return loginForm(request,
            "Too many failed sign-ins: try again in " + std::to_string(wait.count()) + " seconds.");
    if (!ticketValid)
        return loginForm(request, wrongCredentials);
    if (!users()->verify(user, request.queryValue("password"))) {
        guard_->recordFailure(user, request.peerGroup);
        return loginForm(request, wrongCredentials);
    }
    guard_->recordSuccess(user, request.peerGroup);
    HttpReply reply;
    reply.status = 302;
    reply.headers.emplace_back("Location", "/signin");
    setCookie(&reply, ssoCookieName, auth_->issueSsoTicket(user, request.peerGroup));
    return reply;
}

HttpReply Service::signIn(const HttpRequest& request)
{
    const auto user = auth_->redeemSsoTicket(requestCookies(request, ssoCookieName));
    // A ticket issued just before a reload locked or removed its user is worth nothing.
    if (!user || !users()->admits(*user))
        return notSignedIn();
    // A browser that signed in through the portal's pages goes on to the list of builds.
    auto reply = limits_.webPages && isPageNavigation(request)
        ? redirectReply("/")
        : jsonReply(200, compactJson({ { "user", QString::fromStdString(*user) } }));
    setCookie(&reply, sessionCookieName, auth_->openSession(*user));
    reply.user = *user;
    return reply;
}

// The session is closed in the store first, so its token is of no use even if the browser keeps
// the cookie. Without an open session the reply is 401 and the cookie is left as it is.
HttpReply Service::signOut(const HttpRequest& request)
{
    const auto user = auth_->closeSession(requestCookies(request, sessionCookieName));
    if (!user)
        return notSignedIn();
    auto reply = jsonReply(200, compactJson({ { "signedOut", QString::fromStdString(*user) } }));
    setCookie(&reply, sessionCookieName, {});
    return reply;
}

HttpReply Service::properties(const std::string&, const HttpRequest&)
{
    // The targets keep their order, so the limit is added to the text, not through a
    // QJsonObject (which sorts its members).
    std::string json = targets()->propertiesJson().toStdString();
    json.pop_back();
    return jsonReply(200, json + ",\"uploadLimit\":" + std::to_string(maxUploadBytes) + '}');
}

// Runs once the body is stored, and only queues the unpacking. The job copies the user name,
// because the string belongs to the calling handler and is gone when that returns, while the
// request is captured by reference.
void Service::upload(const std::string& user, const HttpRequest& request, const Respond& respond)
{
    if (auto refusal = uploadRefusal(user, request))
        return respond(*refusal);
    if (request.bodyPath.isEmpty() || !request.admission)
        return respond(errorReply(400, "the upload is incomplete"));
    // One unpack per user at a time; the request lives until it is answered.
    if (!unpacking_.submit(
            user, [this, user, &request, respond] { respond(unpackUpload(user, request)); },
            [respond] { respond(busy()); }))
        respond(busy());
}

void Service::closeLanes()
{
    statusWaits_->close();
    unpacking_.close();
    passwordChecks_.close();
}

HttpReply Service::unpackUpload(const std::string& user, const HttpRequest& request)
{
    auto* hold = static_cast<UploadLedger::Hold*>(request.admission.get());
    const auto targetTable = targets();
    const Target* target = requestedTarget(*targetTable, request);
    const auto id = QString::fromStdString(randomHex());
    const auto projectFolder = workFolder_ + '/' + id;
    auto project = std::make_shared<Project>(
        id, QString::fromStdString(user), projectFolder, *target, param(request, "pSet[qt]"));
    project->setDisplayName(archiveStem(request));
    QString optionsRefusal;
    project->setBuildOptions(*buildOptionsFrom(request.query, &optionsRefusal));
    UnpackLimits limits;
    // The stored body goes once unpacked: what it held passes to the unpacked files, which
    // take more as they are written, while other uploads may take their share meanwhile.
    limits.maxDiskBytes = hold->bytes() + hold->remaining();
    limits.claimDisk = [hold](qint64 bytes) { return hold->growTo(bytes); };
    const auto bodyBytes = QFileInfo(request.bodyPath).size();
    const auto unpacked = unpackProjectArchive(request.bodyPath, project->uploadFolder(), limits);
    QFile::remove(request.bodyPath);
    if (!unpacked.unpacked) {
        QDir(projectFolder).removeRecursively();
        if (unpacked.overQuota)
            return quotaUsedUp();
        if (unpacked.serverDiskFull)
            return serverDiskFull();
        return jsonReply(400, resultsJson({}, "refused", unpacked.refusal.toUtf8(), {}));
    }
    if (auto refusal = takeIntoWorkspace(user, request, project.get())) {
        QDir(projectFolder).removeRecursively();
        return *refusal;
    }
    project->setDiskBytes(diskUsage({ projectFolder }));
    projects_->add(project);
    // Counted as the project's now.
    hold->release();
    if (!builds_->enqueue(project)) {
        if (project->workspaceChange().workspace)
            workspaces_->release(project->workspaceChange(), false);
        projects_->remove(id);
        QDir(projectFolder).removeRecursively();
        return tooManyWaiting();
    }
    metrics_.countUpload(bodyBytes);
    auto reply
        = jsonReply(200, resultsJson(id, "queued", {}, {}, -1, -1, builds_->ahead(*project)));
    reply.project = id.toStdString();
    return reply;
}

// With `wait`, the answer waits (at most that many seconds, capped) until the status differs
// from `seen` (by default the one the project has now) or the log ends past byte `after`.
void Service::status(const std::string& user, const HttpRequest& request, const Respond& respond)
{
    const std::shared_ptr<const Project> project
        = projects_->find(param(request, "project"), QString::fromStdString(user));
    if (!project)
        return respond(unknownProject());
    const auto now = project->progress();
    const qint64 wait = std::min<qint64>(wholeNumber(request, "wait", 0), maxStatusWaitSeconds);
    statusWaits_->await(project, statusNamed(param(request, "seen"), now.status),
        wholeNumber(request, "after", now.logEnd), std::chrono::seconds(wait),
        [project, respond, queue = builds_] { respond(statusReply(*project, *queue)); });
}

// An upload that names a workspace (`workspace=KEY`) builds in it; with `base=REVISION` it is
// a delta against that revision of the workspace's file list, `gone=PATH` naming each file
// it removes.
std::optional<HttpReply> Service::takeIntoWorkspace(
    const std::string& user, const HttpRequest& request, Project* project)
{
    const auto key = param(request, "workspace");
    if (key.isEmpty())
        return std::nullopt;
    QStringList gone;
    for (const auto& entry : request.query) {
        if (entry.first == "gone")
            gone.append(QString::fromStdString(entry.second));
    }
    const auto accepted = workspaces_->accept(QString::fromStdString(user), key,
        param(request, "base"), gone, project->uploadFolder(), project->id());
    if (accepted.status == 400)
        return jsonReply(400, resultsJson({}, "refused", accepted.refusal.toUtf8(), {}));
    if (accepted.status != 0)
        return errorReply(accepted.status, accepted.refusal);
    project->setWorkspaceChange(accepted.change);
    return std::nullopt;
}

HttpReply Service::workspace(const std::string& user, const HttpRequest& request)
{
    const auto described = workspaces_
        ? workspaces_->describe(QString::fromStdString(user), param(request, "key"))
        : std::nullopt;
    if (!described)
        return errorReply(404, "unknown workspace");
    return jsonReply(200, compactJson(*described));
}

// A user without projects gets an empty array, not an error.
HttpReply Service::listProjects(const std::string& user, const HttpRequest&)
{
    QJsonArray list;
    for (const auto& project : projects_->ownedBy(QString::fromStdString(user))) {
        const auto state = project->snapshot();
        list.append(QJsonObject { { "project", project->id() }, { "name", project->displayName() },
            { "os", project->target().os }, { "qt", project->toolkitVersion() },
            { "status", statusName(state.status) }, { "created", timeText(state.created) },
            { "ended", timeText(state.ended) } });
    }
    return jsonReply(200, compactJson({ { "projects", list } }));
}

HttpReply Service::cancel(const std::string& user, const HttpRequest& request)
{
    if (fromForeignPage(request))
        return refusedForeignRequest();
    const auto project = projects_->find(param(request, "project"), QString::fromStdString(user));
    if (!project)
        return unknownProject();
    const auto status = project->snapshot().status;
    if (hasEnded(status))
        return errorReply(409, "the build has already ended");
    project->requestCancel();
    if (builds_->withdraw(*project)) {
        if (project->workspaceChange().workspace)
            workspaces_->release(project->workspaceChange(), false);
        for (const auto& folder : project->ownBuildFolders())
            QDir(folder).removeRecursively();
        project->setDiskBytes(diskUsage({ project->folder() }));
        project->fail(cancelledByOwner);
    }
    return statusReply(*project, *builds_);
}

// The pages need a session; a browser without one is sent to the portal's sign-in. What
// they load is the same for everybody.
HttpReply Service::showPage(const HttpRequest& request)
{
    if (!WebPages::isPage(request.path))
        return web_.reply(request.path, {}, {});
    const auto session = sessionId(request);
    const auto user = session ? auth_->sessionUser({ *session }) : std::nullopt;
    if (!user)
        return redirectReply("/sso/login");
    return web_.reply(request.path, web_.token(*session), *user);
}

// A state change from a page comes from a page of ours, of this session: its own origin,
// which browsers send with every POST and no script can forge, and the session's token.
std::optional<HttpReply> Service::pageRequestRefusal(const HttpRequest& request) const
{
    const auto session = sessionId(request);
    if (!session)
        return notSignedIn();
    if (request.headerValues("origin").size() != 1 || fromForeignPage(request))
        return refusedForeignRequest();
    if (!web_.tokenMatches(*session, request.header("x-page-token")))
        return errorReply(403, "the page is out of date; load it again");
    return std::nullopt;
}

HttpReply Service::cancelFromPage(const HttpRequest& request)
{
    if (auto refusal = pageRequestRefusal(request))
        return *refusal;
    const auto user = sessionUser(request);
    return user ? cancel(*user, request) : notSignedIn();
}

HttpReply Service::signOutFromPage(const HttpRequest& request)
{
    if (auto refusal = pageRequestRefusal(request))
        return *refusal;
    return signOut(request);
}

HttpReply Service::download(const std::string& user, const HttpRequest& request)
{
    const auto project = projects_->find(param(request, "project"), QString::fromStdString(user));
    const auto name = param(request, "file");
    // An unknown project and an unknown file both give an empty path and so the same 404. The name
    // the client sent is only looked up through the project, and the path that is served comes
    // from there.
    const auto path = project ? project->binaryPath(name) : QString();
    if (path.isEmpty())
        return errorReply(404, "unknown file");
    HttpReply reply;
    reply.contentType = "application/octet-stream";
    reply.filePath = path;
    reply.headers.emplace_back(
        "content-disposition", "attachment; filename=\"" + name.toStdString() + "\"");
    return reply;
}

} // namespace zelbuildd
