#pragma once

#include "admin/metrics.h"
#include "http/httpfront.h"
#include "http/worklane.h"
#include "store/statuswaits.h"
#include "store/uploadledger.h"
#include "web/webpages.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelbuildd {

class AuthStore;
class SignInGuard;
class BuildQueue;
class Project;
class ProjectRegistry;
class TargetTable;
class UserTable;
class Workspaces;

constexpr size_t maxUploadBytes = size_t(512) * 1024 * 1024;
// The longest a status request waits for a change, whatever it asks: well inside the
// connections' idle time-out and a client's stall limit.
constexpr int maxStatusWaitSeconds = 20;

struct ServiceLimits
{
    // Clients that may read /metrics; none unless set.
    AddressFilter metricsFrom;
    // Disk one user's projects may take, uploads and results together.
    qint64 quotaBytes = qint64(10) * 1024 * 1024 * 1024;
    // Served over TLS: cookies are then marked Secure, and a page's origin is https.
    bool https = false;
    // Uploads one user may have in flight (received, waiting to unpack or unpacking).
    int uploadsPerUser = 3;
    // Threads and waiting places of the unpacking and the password checking, each apart
    // from the threads that answer light requests.
    int unpackThreads = 2;
    size_t unpacksWaiting = 64;
    int passwordThreads = 4;
    size_t passwordChecksWaiting = 256;
    // The pages of one's builds for a browser, beside the API.
    bool webPages = true;
};

// The portal's sign-in pages and the build service's JSON endpoints, as handlers for the
// HTTP front. Light requests are answered on the front's handler threads; unpacking an
// upload and checking a password run on lanes of their own.
class Service
{
public:
    using Respond = HttpFront::Respond;

    Service(std::shared_ptr<const UserTable> users, std::shared_ptr<const TargetTable> targets,
        AuthStore* auth, SignInGuard* guard, ProjectRegistry* projects, BuildQueue* builds,
        const QString& workFolder, const ServiceLimits& limits);

    // What a reload reads again; requests and builds in flight keep what they started with.
    // The sessions of users the new table no longer admits end at once.
    void setUsers(std::shared_ptr<const UserTable> users);
    void setTargets(std::shared_ptr<const TargetTable> targets);
    void setQuota(qint64 quotaBytes);
    // For /metrics: the connections the front holds, and each build's times.
    void setConnectionCount(std::function<size_t()> count) { connections_ = std::move(count); }
    void observeTiming(BuildStatus status, double seconds)
    {
        metrics_.observeTiming(status, seconds);
    }

    // The quick checks made before a body is read: route, method, session, target, and for
    // an upload the disk its body will take, held until the upload is done.
    std::optional<HttpReply> admit(HttpRequest& request);
    // Disk held on `owner`'s quota while the hold lives, beside the owner's uploads; null
    // when the quota leaves no room for `bytes`.
    std::shared_ptr<UploadLedger::Hold> holdDisk(const QString& owner, qint64 bytes);
    void handle(const HttpRequest& request, const Respond& respond);
    // Where uploads that name a workspace keep their trees; set before the first request.
    void setWorkspaces(Workspaces* workspaces) { workspaces_ = workspaces; }
    // On the way down: unpacks and password checks that have not started are answered
    // at once instead of being run.
    void closeLanes();

private:
    using Handler = std::function<void(const HttpRequest&, const Respond&)>;
    using SignedInHandler = HttpReply (Service::*)(const std::string& user, const HttpRequest&);
    using SignedInAsyncHandler
        = void (Service::*)(const std::string& user, const HttpRequest&, const Respond&);

    struct Route
    {
        const char* method;
        const char* path;
        bool needsSession;
        Handler handler;
    };

    // Runs `handler` for the request's signed-in user; 401 without a live session.
    Handler requireSession(SignedInHandler handler);
    Handler requireSession(SignedInAsyncHandler handler);
    const Route* findRoute(const HttpRequest& request, HttpReply* refusal) const;
    std::optional<std::string> sessionUser(const HttpRequest& request) const;
    // The request's live session id, when it has one.
    std::optional<std::string> sessionId(const HttpRequest& request) const;

    HttpReply showLoginPage(const HttpRequest& request);
    HttpReply health(const HttpRequest& request);
    HttpReply metrics(const HttpRequest& request);
    HttpReply authenticate(const HttpRequest& request);
    HttpReply signIn(const HttpRequest& request);
    HttpReply signOut(const HttpRequest& request);
    HttpReply properties(const std::string& user, const HttpRequest& request);
    void upload(const std::string& user, const HttpRequest& request, const Respond& respond);
    HttpReply unpackUpload(const std::string& user, const HttpRequest& request);
    void status(const std::string& user, const HttpRequest& request, const Respond& respond);
    HttpReply download(const std::string& user, const HttpRequest& request);
    HttpReply listProjects(const std::string& user, const HttpRequest& request);
    HttpReply workspace(const std::string& user, const HttpRequest& request);
    std::optional<HttpReply> takeIntoWorkspace(
        const std::string& user, const HttpRequest& request, Project* project);
    HttpReply cancel(const std::string& user, const HttpRequest& request);
    HttpReply showPage(const HttpRequest& request);
    HttpReply cancelFromPage(const HttpRequest& request);
    HttpReply signOutFromPage(const HttpRequest& request);

    HttpReply loginForm(const HttpRequest& request, const std::string& notice);
    void setCookie(HttpReply* reply, const char* name, const std::string& value) const;
    bool fromForeignPage(const HttpRequest& request) const;
    std::optional<HttpReply> foreignPageRefusal(const HttpRequest& request) const;
    // A state change from a page needs the session, the page's own origin and its token.
    std::optional<HttpReply> pageRequestRefusal(const HttpRequest& request) const;
    std::optional<HttpReply> uploadRefusal(
        const std::string& user, const HttpRequest& request) const;
    std::optional<HttpReply> holdUploadDisk(const std::string& user, HttpRequest& request);
    std::optional<HttpReply> admission(HttpRequest& request);
    std::string unhealthyReason() const;

    std::shared_ptr<const UserTable> users() const;
    std::shared_ptr<const TargetTable> targets() const;

    // Swapped whole by a reload, read through users() and targets().
    std::shared_ptr<const UserTable> users_;
    std::shared_ptr<const TargetTable> targets_;
    AuthStore* auth_;
    SignInGuard* guard_;
    ProjectRegistry* projects_;
    BuildQueue* builds_;
    Workspaces* workspaces_ = nullptr;
    ServiceMetrics metrics_;
    std::function<size_t()> connections_;
    const QString workFolder_;
    const ServiceLimits limits_;
    UploadLedger ledger_;
    const WebPages web_;
    // Shared with the projects' observers, which may outlive the service.
    std::shared_ptr<StatusWaits> statusWaits_;
    std::vector<Route> routes_;
    // Last, so they end (running what they hold) before anything their tasks use.
    WorkLane passwordChecks_;
    WorkLane unpacking_;
};

} // namespace zelbuildd
