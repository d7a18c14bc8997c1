#pragma once

#include <QByteArray>
#include <QString>
#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

struct MHD_Connection;
struct MHD_Daemon;
struct sockaddr;

namespace zelbuildd {

struct HttpReply
{
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent instead of `body` when set: a file streamed from disk.
    QString filePath;
    // For the request's log line: the signed-in user it served and the project it was
    // about, where there were such.
    std::string user;
    std::string project;
};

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
    // The client as the limits count it: an IPv4 address whole, an IPv6 address by its
    // /64 network (one subscriber's share).
    std::string peerGroup;
    // The received body of a POST, in a file the front removes after the reply.
    QString bodyPath;
    // Set by the admission: at most this many body bytes, and the reply beyond them.
    std::optional<std::pair<std::uint64_t, HttpReply>> bodyLimit;
    // Whatever the admission holds for the request until its exchange ends.
    std::shared_ptr<void> admission;

    // The first value of query parameter `name`, empty when absent.
    std::string queryValue(const std::string& name) const;
    std::vector<std::string> headerValues(const std::string& lowerCaseName) const;
    std::string header(const std::string& lowerCaseName) const;
};

struct HttpLimits
{
    // Idle seconds after which a connection is closed, in the TLS handshake too.
    unsigned idleSeconds = 30;
    // From its accept (or its last reply) a connection has this long to send a whole
    // request head, TLS handshake included, however it trickles.
    unsigned headSeconds = 10;
    // Once `headSeconds` have passed since its head, a body must keep up this average.
    std::uint64_t minBodyBytesPerSecond = 1024;
    unsigned connections = 2000;
    // Per `HttpRequest::peerGroup`.
    unsigned connectionsPerAddress = 64;
    // The whole request head must fit in this, or the request is refused.
    size_t memoryPerConnection = 32 * 1024;
    std::uint64_t maxBodyBytes = std::uint64_t(512) * 1024 * 1024;
    // Threads that wait on sockets; handlers run on `handlerThreads` others.
    unsigned pollThreads = 2;
    int handlerThreads = 8;
};

// The HTTP/1.1 front on libmicrohttpd: event-driven sockets, so a slow client costs memory
// (bounded per connection) and never a thread, and a watchdog cuts a connection whose head
// takes too long in all. A request reaches `admit` on a polling thread once its head is
// complete (a quick refusal before any body is read), then, with its body stored, `handle`
// on a handler thread, which answers through `Respond` then or later from any thread.
class HttpFront
{
public:
    using Admit = std::function<std::optional<HttpReply>(HttpRequest&)>;
    // Call once; a Respond dropped uncalled answers 500.
    using Respond = std::function<void(HttpReply)>;
    using Handle = std::function<void(const HttpRequest&, Respond)>;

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
    // Connections open now.
    size_t connections();

    struct Exchange;
    struct Peer;
    struct Pending;

private:
    friend struct HttpFrontCallbacks;
    using Clock = std::chrono::steady_clock;

    bool admits(const sockaddr* address);
    void connectionStarted(MHD_Connection* connection, void** socketContext);
    void connectionClosed(void** socketContext);
    void awaitHead(MHD_Connection* connection, bool waiting);
    void watchHeads();

    bool begin(MHD_Connection* connection, const char* url, const char* method, const char* version,
        void** context);
    bool receive(Exchange* exchange, const char* data, size_t size);
    bool finish(MHD_Connection* connection, Exchange* exchange);
    bool send(MHD_Connection* connection, Exchange* exchange, const HttpReply& reply);
    void answered();

    Admit admit_;
    Handle handle_;
    const QString bodyFolder_;
    const HttpLimits limits_;
    QThreadPool handlers_;
    MHD_Daemon* daemon_ = nullptr;

    std::mutex peersMutex_;
    std::condition_variable peersChanged_;
    std::unordered_map<std::string, unsigned> connectionsPerGroup_;
    std::set<Peer*> peers_;
    size_t unanswered_ = 0;
    bool stopping_ = false;
    std::thread watchdog_;
};

// The key the per-address limits count by: an IPv4 address (also one mapped into IPv6)
// whole, an IPv6 address by its first 64 bits.
std::string addressGroup(const sockaddr* address);

// A JSON reply of `status`.
HttpReply jsonReply(int status, std::string body);
// {"error": message}
HttpReply errorReply(int status, const QString& message);

// The path as it may go into a log line: control characters, backslash and bytes
// outside ASCII as \xHH, so a request cannot forge or break a line.
std::string loggablePath(const std::string& path);

} // namespace zelbuildd
