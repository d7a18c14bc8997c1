#pragma once

#include <QString>

#include <optional>
#include <string>

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace zelbuildd {

class AuthStore;
class BuildQueue;
class ProjectRegistry;
class TargetTable;
class UserTable;

constexpr size_t maxUploadBytes = size_t(512) * 1024 * 1024;

// The HTTP face of the server: the portal's sign-in pages and the build service's JSON
// endpoints, wired onto one cpp-httplib server.
class Service
{
public:
    Service(const UserTable& users, const TargetTable& targets, AuthStore* auth,
        ProjectRegistry* projects, BuildQueue* builds, const QString& workFolder);

    void install(httplib::Server* server);

private:
    void showLoginPage(const httplib::Request& request, httplib::Response& response);
    void authenticate(const httplib::Request& request, httplib::Response& response);
    void signIn(const httplib::Request& request, httplib::Response& response);
    void properties(const httplib::Request& request, httplib::Response& response);
    void upload(const httplib::Request& request, httplib::Response& response,
        const httplib::ContentReader& reader);
    void status(const httplib::Request& request, httplib::Response& response);
    void download(const httplib::Request& request, httplib::Response& response);

    std::optional<std::string> sessionUser(const httplib::Request& request) const;
    void replyLoginForm(
        const httplib::Request& request, httplib::Response& response, bool afterFailure);
    bool receiveUpload(
        const httplib::ContentReader& reader, const QString& path, httplib::Response& response);

    const UserTable& users_;
    const TargetTable& targets_;
    AuthStore* auth_;
    ProjectRegistry* projects_;
    BuildQueue* builds_;
    const QString workFolder_;
};

} // namespace zelbuildd
