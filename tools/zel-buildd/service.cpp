#include "service.h"

#include "archive.h"
#include "authstore.h"
#include "buildqueue.h"
#include "cookies.h"
#include "hex.h"
#include "project.h"
#include "targets.h"
#include "users.h"

#include <httplib.h>

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <memory>
#include <mutex>

namespace zelbuildd {

namespace {

const char jsonType[] = "application/json";
constexpr size_t downloadChunkBytes = 64 * 1024;

std::string compactJson(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

void replyJson(httplib::Response& response, int status, const std::string& body)
{
    response.status = status;
    response.set_content(body, jsonType);
}

void replyError(httplib::Response& response, int status, const QString& message)
{
    replyJson(response, status, compactJson({ { "error", message } }));
}

// Wording for replies that cpp-httplib produces without a handler (no route, bad request).
QString statusText(int status)
{
    switch (status) {
    case 400:
        return "bad request";
    case 404:
        return "not found";
    case 405:
        return "method not allowed";
    case 413:
        return "request too large";
    default:
        return "request failed";
    }
}

void replyNotSignedIn(httplib::Response& response)
{
    replyError(response, 401, "not signed in");
}

std::string resultsJson(const QString& projectId, const QString& status, const QByteArray& log,
    const QStringList& binaries)
{
    const QJsonObject result { { "status", status }, { "log", QString::fromUtf8(log) },
        { "binaries", QJsonArray::fromStringList(binaries) } };
    return compactJson({ { "project", projectId }, { "results", QJsonArray { result } } });
}

std::vector<std::string> requestCookies(const httplib::Request& request, const char* name)
{
    std::vector<std::string> headers;
    for (size_t i = 0; i < request.get_header_value_count("Cookie"); ++i)
        headers.push_back(request.get_header_value("Cookie", i));
    return cookieValues(headers, name);
}

void setCookie(httplib::Response& response, const char* name, const std::string& value)
{
    response.set_header("Set-Cookie", std::string(name) + '=' + value + "; Path=/");
}

QString param(const httplib::Request& request, const char* name)
{
    return QString::fromStdString(request.get_param_value(name));
}

// "attachment; filename=hello.zip" gives "hello": letters, digits, '.', '-'
// and '_' only, so the name can never become a path.
QString archiveStem(const httplib::Request& request)
{
    static const QRegularExpression fileName(QStringLiteral("filename=\"?([^\";]*)"));
    const auto disposition = QString::fromStdString(request.get_header_value("Content-Disposition"));
    QString stem = fileName.match(disposition).captured(1).trimmed();
    if (stem.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive))
        stem.chop(4);
    stem.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
    while (stem.startsWith(QLatin1Char('.')))
        stem.remove(0, 1);
    return stem.left(64);
}

std::string loginPageHtml(const std::string& loginTicket, bool afterFailure)
{
    const std::string notice = afterFailure
        ? "<p class=\"error\">The user name or password is wrong, or the form has expired.</p>\n"
        : "";
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>zel-buildd sign-in"
           "</title></head>\n<body>\n<h1>Sign in</h1>\n"
        + notice
        + "<form method=\"get\" action=\"/sso/auth\">\n"
          "<input type=\"hidden\" name=\"lt\" value=\""
        + loginTicket
        + "\">\n"
          "<label>User name <input type=\"text\" name=\"username\"></label>\n"
          "<label>Password <input type=\"password\" name=\"password\"></label>\n"
          "<button type=\"submit\">Sign in</button>\n</form>\n</body></html>\n";
}

// The body must be read even when the request is refused, or its bytes would be parsed
// as the next request on a kept-alive connection.
void discardBody(const httplib::ContentReader& reader)
{
    reader([](const char*, size_t) { return true; });
}

void logRequest(const httplib::Request& request, const httplib::Response& response)
{
    static std::mutex logMutex;
    std::lock_guard<std::mutex> lock(logMutex);
    // Method and path only: queries carry passwords and tickets, cookies carry sessions.
    std::fprintf(
        stderr, "%s %s %d\n", request.method.c_str(), request.path.c_str(), response.status);
    std::fflush(stderr);
}

} // namespace

Service::Service(const UserTable& users, const TargetTable& targets, AuthStore* auth,
    ProjectRegistry* projects, BuildQueue* builds, const QString& workFolder)
    : users_(users)
    , targets_(targets)
    , auth_(auth)
    , projects_(projects)
    , builds_(builds)
    , workFolder_(workFolder)
{
}

void Service::install(httplib::Server* server)
{
    using httplib::Request;
    using httplib::Response;
    server->set_payload_max_length(maxUploadBytes);
    // Idle kept-alive connections hold a server thread until this runs out, and shutdown
    // waits for every thread; clients on this machine reconnect at next to no cost.
    server->set_keep_alive_timeout(1);
    server->set_logger(logRequest);
    server->set_exception_handler([](const Request&, Response& response, std::exception_ptr) {
        replyError(response, 500, "internal error");
    });
    server->set_error_handler(
        httplib::Server::HandlerWithResponse([](const Request&, Response& response) {
            if (!response.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            replyError(response, response.status, statusText(response.status));
            return httplib::Server::HandlerResponse::Handled;
        }));

    server->Get("/sso/login",
        [this](const Request& request, Response& response) { showLoginPage(request, response); });
    server->Get("/sso/auth",
        [this](const Request& request, Response& response) { authenticate(request, response); });
    server->Get("/signin",
        [this](const Request& request, Response& response) { signIn(request, response); });
    server->Get("/properties",
        [this](const Request& request, Response& response) { properties(request, response); });
    server->Post("/upload",
        [this](const Request& request, Response& response, const httplib::ContentReader& reader) {
            upload(request, response, reader);
        });
    server->Get("/status",
        [this](const Request& request, Response& response) { status(request, response); });
    server->Get("/download",
        [this](const Request& request, Response& response) { download(request, response); });
}

std::optional<std::string> Service::sessionUser(const httplib::Request& request) const
{
    return auth_->sessionUser(requestCookies(request, "ZELSESSION"));
}

void Service::replyLoginForm(
    const httplib::Request& request, httplib::Response& response, bool afterFailure)
{
    const auto form = auth_->openLoginForm(requestCookies(request, "ZELPORTAL"));
    setCookie(response, "ZELPORTAL", form.portalCookie);
    response.status = 200;
    response.set_content(loginPageHtml(form.loginTicket, afterFailure), "text/html");
}

void Service::showLoginPage(const httplib::Request& request, httplib::Response& response)
{
    replyLoginForm(request, response, false);
}

void Service::authenticate(const httplib::Request& request, httplib::Response& response)
{
    const bool ticketValid = auth_->redeemLoginTicket(
        request.get_param_value("lt"), requestCookies(request, "ZELPORTAL"));
    const auto user = request.get_param_value("username");
    if (!ticketValid || !users_.verify(user, request.get_param_value("password"))) {
        replyLoginForm(request, response, true);
        return;
    }
    setCookie(response, "ZELSSO", auth_->issueSsoTicket(user));
    response.status = 302;
    response.set_header("Location", "/signin");
}

void Service::signIn(const httplib::Request& request, httplib::Response& response)
{
    const auto user = auth_->redeemSsoTicket(requestCookies(request, "ZELSSO"));
    if (!user) {
        replyNotSignedIn(response);
        return;
    }
    setCookie(response, "ZELSESSION", auth_->openSession(*user));
    replyJson(response, 200, compactJson({ { "user", QString::fromStdString(*user) } }));
}

void Service::properties(const httplib::Request& request, httplib::Response& response)
{
    if (!sessionUser(request)) {
        replyNotSignedIn(response);
        return;
    }
    replyJson(response, 200, targets_.propertiesJson().toStdString());
}

bool Service::receiveUpload(
    const httplib::ContentReader& reader, const QString& path, httplib::Response& response)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        discardBody(reader);
        replyError(response, 500, "the server cannot store the upload");
        return false;
    }
    size_t received = 0;
    const bool complete = reader([&](const char* data, size_t length) {
        received += length;
        return received <= maxUploadBytes
            && file.write(data, static_cast<qint64>(length)) == static_cast<qint64>(length);
    });
    file.close();
    if (complete)
        return true;
    if (received > maxUploadBytes || response.status == 413)
        replyError(response, 413, "the archive is larger than the upload limit");
    else
        replyError(response, 400, "the upload is incomplete");
    QFile::remove(path);
    return false;
}

void Service::upload(const httplib::Request& request, httplib::Response& response,
    const httplib::ContentReader& reader)
{
    if (!sessionUser(request)) {
        discardBody(reader);
        replyNotSignedIn(response);
        return;
    }
    const auto toolkitVersion = param(request, "pSet[qt]");
    const Target* target = targets_.find(param(request, "pSet[os]"), toolkitVersion);
    if (!target) {
        discardBody(reader);
        replyError(response, 400, "unknown target");
        return;
    }
    const auto id = QString::fromStdString(randomHex());
    const auto archivePath = workFolder_ + "/.incoming/" + id + ".zip";
    if (!receiveUpload(reader, archivePath, response))
        return;

    const auto projectFolder = workFolder_ + '/' + id;
    auto project = std::make_shared<Project>(id, projectFolder, *target, toolkitVersion);
    project->setDisplayName(archiveStem(request));
    const auto unpacked = unpackProjectArchive(archivePath, project->sourceFolder());
    QFile::remove(archivePath);
    if (!unpacked.unpacked) {
        QDir(projectFolder).removeRecursively();
        replyJson(response, 400, resultsJson({}, "refused", unpacked.refusal.toUtf8(), {}));
        return;
    }
    projects_->add(project);
    builds_->enqueue(project);
    replyJson(response, 200, resultsJson(id, "queued", {}, {}));
}

void Service::status(const httplib::Request& request, httplib::Response& response)
{
    if (!sessionUser(request)) {
        replyNotSignedIn(response);
        return;
    }
    const auto project = projects_->find(param(request, "project"));
    if (!project) {
        replyError(response, 404, "unknown project");
        return;
    }
    const auto state = project->snapshot();
    replyJson(response, 200,
        resultsJson(project->id(), statusName(state.status), state.log, state.binaries));
}

void Service::download(const httplib::Request& request, httplib::Response& response)
{
    if (!sessionUser(request)) {
        replyNotSignedIn(response);
        return;
    }
    const auto project = projects_->find(param(request, "project"));
    const auto name = param(request, "file");
    const auto path = project ? project->binaryPath(name) : QString();
    auto file = std::make_shared<QFile>(path);
    if (path.isEmpty() || !file->open(QIODevice::ReadOnly)) {
        replyError(response, 404, "unknown file");
        return;
    }
    response.status = 200;
    response.set_header(
        "content-disposition", "attachment; filename=\"" + name.toStdString() + "\"");
    response.set_content_provider(static_cast<size_t>(file->size()), "application/octet-stream",
        [file](size_t offset, size_t length, httplib::DataSink& sink) {
            QByteArray chunk(
                static_cast<int>(std::min(length, downloadChunkBytes)), Qt::Uninitialized);
            if (!file->seek(static_cast<qint64>(offset)))
                return false;
            const qint64 read = file->read(chunk.data(), chunk.size());
            return read > 0 && sink.write(chunk.constData(), static_cast<size_t>(read));
        });
}

} // namespace zelbuildd
