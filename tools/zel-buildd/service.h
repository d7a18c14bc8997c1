#pragma once

#include "httpfront.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelbuildd {

class AuthStore;
class SignInGuard;
class BuildQueue;
class ProjectRegistry;
class TargetTable;
class UserTable;

constexpr size_t maxUploadBytes = size_t(512) * 1024 * 1024;

struct ServiceLimits
{
    // Disk one user's projects may take, uploads and results together.
    qint64 quotaBytes = qint64(10) * 1024 * 1024 * 1024;
};

// The portal's sign-in pages and the build service's JSON endpoints, as handlers for the
// HTTP front.
class Service
{
public:
    Service(const UserTable& users, const TargetTable& targets, AuthStore* auth,
        SignInGuard* guard, ProjectRegistry* projects, BuildQueue* builds,
        const QString& workFolder, const ServiceLimits& limits);

    // The quick checks made before a body is read: route, method, session, target.
    std::optional<HttpReply> admit(const HttpRequest& request) const;
    HttpReply handle(const HttpRequest& request);

private:
    using Handler = std::function<HttpReply(const HttpRequest&)>;
    using SignedInHandler = HttpReply (Service::*)(const std::string& user, const HttpRequest&);

    struct Route
    {
        const char* method;
        const char* path;
        bool needsSession;
        Handler handler;
    };

    // Runs `handler` for the request's signed-in user; 401 without a live session.
    Handler requireSession(SignedInHandler handler);
    const Route* findRoute(const HttpRequest& request, HttpReply* refusal) const;
    std::optional<std::string> sessionUser(const HttpRequest& request) const;

    HttpReply showLoginPage(const HttpRequest& request);
    HttpReply authenticate(const HttpRequest& request);
    HttpReply signIn(const HttpRequest& request);
    HttpReply properties(const std::string& user, const HttpRequest& request);
    HttpReply upload(const std::string& user, const HttpRequest& request);
    HttpReply status(const std::string& user, const HttpRequest& request);
    HttpReply download(const std::string& user, const HttpRequest& request);
    HttpReply listProjects(const std::string& user, const HttpRequest& request);
    HttpReply cancel(const std::string& user, const HttpRequest& request);

    HttpReply loginForm(const HttpRequest& request, const std::string& notice);
    std::optional<HttpReply> uploadRefusal(
        const std::string& user, const HttpRequest& request, qint64 incomingBytes) const;

    const UserTable& users_;
    const TargetTable& targets_;
    AuthStore* auth_;
    SignInGuard* guard_;
    ProjectRegistry* projects_;
    BuildQueue* builds_;
    const QString workFolder_;
    const ServiceLimits limits_;
    std::vector<Route> routes_;
};

} // namespace zelbuildd
