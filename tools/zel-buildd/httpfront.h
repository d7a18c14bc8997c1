#pragma once

#include <QByteArray>
#include <QString>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MHD_Connection;
struct MHD_Daemon;

namespace zelbuildd {

struct HttpRequest
{
    std::string method;
    // Percent-decoded, without the query.
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    // Names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    // The client's address, without the port.
    std::string peer;
    // The received body of a POST, in a file the front removes after the reply.
    QString bodyPath;

    // The first value of query parameter `name`, empty when absent.
    std::string queryValue(const std::string& name) const;
    std::vector<std::string> headerValues(const std::string& lowerCaseName) const;
    std::string header(const std::string& lowerCaseName) const;
};

struct HttpReply
{
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent instead of `body` when set: a file streamed from disk.
    QString filePath;
};

struct HttpLimits
{
    // Idle seconds after which a connection is closed, in the TLS handshake too.
    unsigned idleSeconds = 30;
    unsigned connections = 2000;
    unsigned connectionsPerAddress = 64;
    // The whole request head must fit in this, or the request is refused.
    size_t memoryPerConnection = 32 * 1024;
    std::uint64_t maxBodyBytes = std::uint64_t(512) * 1024 * 1024;
    // Threads that wait on sockets; handlers run on `handlerThreads` others.
    unsigned pollThreads = 2;
    int handlerThreads = 8;
};

// The HTTP/1.1 front on libmicrohttpd: event-driven sockets, so a slow client costs memory
// (bounded per connection) and never a thread. A request reaches `admit` on a polling thread
// once its head is complete (a quick refusal before any body is read), then, with its body
// stored, `handle` on a handler thread.
class HttpFront
{
public:
    using Admit = std::function<std::optional<HttpReply>(const HttpRequest&)>;
    using Handle = std::function<HttpReply(const HttpRequest&)>;

    struct Tls
    {
        QByteArray certificatePem;
        QByteArray keyPem;
    };

    HttpFront(Admit admit, Handle handle, const QString& bodyFolder, const HttpLimits& limits);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Serves on an already listening socket, which the front then owns.
    bool start(int listeningSocket, const std::optional<Tls>& tls, QString* error);
    // Finishes the requests being handled and closes every connection.
    void stop();

    struct Exchange;

private:
    friend struct HttpFrontCallbacks;

    bool begin(MHD_Connection* connection, const char* url, const char* method, void** context);
    void receive(Exchange* exchange, const char* data, size_t size);
    bool finish(MHD_Connection* connection, Exchange* exchange);
    bool send(MHD_Connection* connection, Exchange* exchange, const HttpReply& reply);

    Admit admit_;
    Handle handle_;
    const QString bodyFolder_;
    const HttpLimits limits_;
    QThreadPool handlers_;
    MHD_Daemon* daemon_ = nullptr;
};

// A JSON reply of `status`.
HttpReply jsonReply(int status, std::string body);
// {"error": message}
HttpReply errorReply(int status, const QString& message);

// The path as it may go into a log line: control characters, backslash and bytes
// outside ASCII as \xHH, so a request cannot forge or break a line.
std::string loggablePath(const std::string& path);

} // namespace zelbuildd
