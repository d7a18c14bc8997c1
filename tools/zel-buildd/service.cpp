#include "service.h"

#include "archive.h"
#include "authstore.h"
#include "buildqueue.h"
#include "cookies.h"
#include "hex.h"
#include "project.h"
#include "targets.h"
#include "users.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <memory>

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

QString timeText(const QDateTime& time)
{
    return time.isValid() ? time.toString(Qt::ISODateWithMs) : QString();
}

HttpReply tooManyWaiting()
{
    return errorReply(429, "too many of your builds are waiting; upload again when one has ended");
}

std::string resultsJson(const QString& projectId, const QString& status, const QByteArray& log,
    const QStringList& binaries)
{
    const QJsonObject result { { "status", status }, { "log", QString::fromUtf8(log) },
        { "binaries", QJsonArray::fromStringList(binaries) } };
    return compactJson({ { "project", projectId }, { "results", QJsonArray { result } } });
}

std::vector<std::string> requestCookies(const HttpRequest& request, const char* name)
{
    return cookieValues(request.headerValues("cookie"), name);
}

void setCookie(HttpReply* reply, const char* name, const std::string& value)
{
    reply->headers.emplace_back("Set-Cookie", std::string(name) + '=' + value + "; Path=/");
}

QString param(const HttpRequest& request, const char* name)
{
    return QString::fromStdString(request.queryValue(name));
}

// "attachment; filename=hello.zip" gives "hello": letters, digits, '.', '-'
// and '_' only, so the name can never become a path.
QString archiveStem(const HttpRequest& request)
{
    static const QRegularExpression fileName(QStringLiteral("filename=\"?([^\";]*)"));
    const auto disposition = QString::fromStdString(request.header("content-disposition"));
    QString stem = fileName.match(disposition).captured(1).trimmed();
    if (stem.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive))
        stem.chop(4);
    stem.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
    while (stem.startsWith(QLatin1Char('.')))
        stem.remove(0, 1);
    return stem.left(64);
}

const char wrongCredentials[] = "The user name or password is wrong, or the form has expired.";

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

const Target* requestedTarget(const TargetTable& targets, const HttpRequest& request)
{
    return targets.find(param(request, "pSet[os]"), param(request, "pSet[qt]"));
}

} // namespace

Service::Service(const UserTable& users, const TargetTable& targets, AuthStore* auth,
    SignInGuard* guard, ProjectRegistry* projects, BuildQueue* builds, const QString& workFolder,
    const ServiceLimits& limits)
    : users_(users)
    , targets_(targets)
    , auth_(auth)
    , guard_(guard)
    , projects_(projects)
    , builds_(builds)
    , workFolder_(workFolder)
    , limits_(limits)
{
    const auto open = [this](HttpReply (Service::*handler)(const HttpRequest&)) {
        return [this, handler](const HttpRequest& request) { return (this->*handler)(request); };
    };
    routes_ = {
        { "GET", "/sso/login", false, open(&Service::showLoginPage) },
        { "GET", "/sso/auth", false, open(&Service::authenticate) },
        { "GET", "/signin", false, open(&Service::signIn) },
        { "GET", "/properties", true, requireSession(&Service::properties) },
        { "POST", "/upload", true, requireSession(&Service::upload) },
        { "GET", "/status", true, requireSession(&Service::status) },
        { "GET", "/download", true, requireSession(&Service::download) },
        { "GET", "/projects", true, requireSession(&Service::listProjects) },
        { "POST", "/cancel", true, requireSession(&Service::cancel) },
    };
}

Service::Handler Service::requireSession(SignedInHandler handler)
{
    return [this, handler](const HttpRequest& request) {
        const auto user = sessionUser(request);
        return user ? (this->*handler)(*user, request) : notSignedIn();
    };
}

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

std::optional<HttpReply> Service::admit(const HttpRequest& request) const
{
    HttpReply refusal;
    const Route* route = findRoute(request, &refusal);
    if (!route)
        return refusal;
    const auto user = route->needsSession ? sessionUser(request) : std::nullopt;
    if (route->needsSession && !user)
        return notSignedIn();
    if (request.path == "/upload")
        return uploadRefusal(*user, request,
            QByteArray::fromStdString(request.header("content-length")).toLongLong());
    return std::nullopt;
}

std::optional<HttpReply> Service::uploadRefusal(
    const std::string& user, const HttpRequest& request, qint64 incomingBytes) const
{
    const auto owner = QString::fromStdString(user);
    if (!requestedTarget(targets_, request))
        return errorReply(400, "unknown target");
    if (!builds_->hasRoom(owner))
        return tooManyWaiting();
    if (projects_->diskBytes(owner) + incomingBytes > limits_.quotaBytes)
        return errorReply(507,
            "your disk quota is used up; finished projects are removed after the retention time");
    return std::nullopt;
}

HttpReply Service::handle(const HttpRequest& request)
{
    HttpReply refusal;
    const Route* route = findRoute(request, &refusal);
    return route ? route->handler(request) : refusal;
}

std::optional<std::string> Service::sessionUser(const HttpRequest& request) const
{
    return auth_->sessionUser(requestCookies(request, sessionCookieName));
}

HttpReply Service::loginForm(const HttpRequest& request, const std::string& notice)
{
    const auto form
        = auth_->openLoginForm(requestCookies(request, portalCookieName), request.peer);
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
    const auto wait = guard_->waitBeforeTrying(user, request.peer);
    if (wait.count() > 0)
        return loginForm(request,
            "Too many failed sign-ins: try again in " + std::to_string(wait.count())
                + " seconds.");
    if (!ticketValid)
        return loginForm(request, wrongCredentials);
    if (!users_.verify(user, request.queryValue("password"))) {
        guard_->recordFailure(user, request.peer);
        return loginForm(request, wrongCredentials);
    }
    guard_->recordSuccess(user, request.peer);
    HttpReply reply;
    reply.status = 302;
    reply.headers.emplace_back("Location", "/signin");
    setCookie(&reply, ssoCookieName, auth_->issueSsoTicket(user, request.peer));
    return reply;
}

HttpReply Service::signIn(const HttpRequest& request)
{
    const auto user = auth_->redeemSsoTicket(requestCookies(request, ssoCookieName));
    if (!user)
        return notSignedIn();
    auto reply = jsonReply(200, compactJson({ { "user", QString::fromStdString(*user) } }));
    setCookie(&reply, sessionCookieName, auth_->openSession(*user));
    return reply;
}

HttpReply Service::properties(const std::string&, const HttpRequest&)
{
    // The targets keep their order, so the limit is added to the text, not through a
    // QJsonObject (which sorts its members).
    std::string json = targets_.propertiesJson().toStdString();
    json.pop_back();
    return jsonReply(200, json + ",\"uploadLimit\":" + std::to_string(maxUploadBytes) + '}');
}

HttpReply Service::upload(const std::string& user, const HttpRequest& request)
{
    if (auto refusal = uploadRefusal(user, request, QFileInfo(request.bodyPath).size()))
        return *refusal;
    if (request.bodyPath.isEmpty())
        return errorReply(400, "the upload is incomplete");
    const Target* target = requestedTarget(targets_, request);
    const auto id = QString::fromStdString(randomHex());
    const auto projectFolder = workFolder_ + '/' + id;
    auto project = std::make_shared<Project>(
        id, QString::fromStdString(user), projectFolder, *target, param(request, "pSet[qt]"));
    project->setDisplayName(archiveStem(request));
    const auto unpacked = unpackProjectArchive(request.bodyPath, project->sourceFolder());
    QFile::remove(request.bodyPath);
    if (!unpacked.unpacked) {
        QDir(projectFolder).removeRecursively();
        return jsonReply(400, resultsJson({}, "refused", unpacked.refusal.toUtf8(), {}));
    }
    project->setDiskBytes(diskUsage({ projectFolder }));
    projects_->add(project);
    if (!builds_->enqueue(project)) {
        projects_->remove(id);
        QDir(projectFolder).removeRecursively();
        return tooManyWaiting();
    }
    return jsonReply(200, resultsJson(id, "queued", {}, {}));
}

HttpReply Service::status(const std::string& user, const HttpRequest& request)
{
    const auto project = projects_->find(param(request, "project"), QString::fromStdString(user));
    if (!project)
        return unknownProject();
    const auto state = project->snapshot();
    return jsonReply(
        200, resultsJson(project->id(), statusName(state.status), state.log, state.binaries));
}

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
    const auto project = projects_->find(param(request, "project"), QString::fromStdString(user));
    if (!project)
        return unknownProject();
    const auto status = project->snapshot().status;
    if (status == BuildStatus::Finished || status == BuildStatus::Failed)
        return errorReply(409, "the build has already ended");
    project->requestCancel();
    if (builds_->withdraw(*project)) {
        for (const auto& folder : project->buildFolders())
            QDir(folder).removeRecursively();
        project->setDiskBytes(diskUsage({ project->folder() }));
        project->fail(cancelledByOwner);
    }
    const auto state = project->snapshot();
    return jsonReply(
        200, resultsJson(project->id(), statusName(state.status), state.log, state.binaries));
}

HttpReply Service::download(const std::string& user, const HttpRequest& request)
{
    const auto project = projects_->find(param(request, "project"), QString::fromStdString(user));
    const auto name = param(request, "file");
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
