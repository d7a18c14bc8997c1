#include "http/httpfront.h"

#include "auth/hex.h"
#include "http/headertext.h"
#include "http/tlscredentials.h"

#include <microhttpd.h>

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelbuildd {

namespace {

constexpr std::chrono::milliseconds watchdogInterval { 200 };

// By its name, whatever the close reports: QFile::remove() skips the unlink when the close
// fails, and a partial body left on a full disk would keep it full.
void discardBody(std::unique_ptr<QFile>& body)
{
    if (!body)
        return;
    const auto name = QFile::encodeName(body->fileName());
    body->close();
    ::unlink(name.constData());
    body.reset();
}

// `error`: the errno of the failed call (QFile reports a write cut short by a full disk as
// a short count, with no error of its own).
HttpReply storeFailure(int error)
{
    if (error == ENOSPC || error == EDQUOT)
        return errorReply(507, "the server's disk is full; try again later");
    return errorReply(500, "the server cannot store the upload");
}

} // namespace

// One connection, from its accept to its close.
struct HttpFront::Peer
{
    std::string group;
    int socket = -1;
    bool waitingForHead = true;
    std::chrono::steady_clock::time_point since;
};

struct HttpFront::Exchange
{
    HttpRequest request;
    std::unique_ptr<QFile> body;
    std::uint64_t receivedBytes = 0;
    std::chrono::steady_clock::time_point headAt;
    bool bodyPending = false;
    bool tooLarge = false;
    bool dispatched = false;
    bool replied = false;
    // Refused for its head's form: the connection cannot carry another request.
    bool malformed = false;
    std::mutex mutex;
    std::optional<HttpReply> reply;

    ~Exchange() { discardBody(body); }
};

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct RawHeader
{
    const char* key;
    size_t keySize;
    const char* value;
    size_t valueSize;
};

MHD_Result collectRawHeader(void* headers, MHD_ValueKind, const char* key, size_t keySize,
    const char* value, size_t valueSize)
{
    static_cast<std::vector<RawHeader>*>(headers)->push_back({ key, keySize, value, valueSize });
    return MHD_YES;
}

bool isBlankOrControl(unsigned char c)
{
    return c <= ' ' || c == 0x7f;
}

// libmicrohttpd parses a head in place: each line's key, its colon (overwritten with a NUL),
// blanks, the value and the line end (overwritten with NULs), the next line right after.
// What it tolerates leaves a mark in that layout: a blank before the colon stays in the key,
// an obs-folded line moves the key elsewhere, a NUL cuts the value short of its line end,
// and a lone CR stays in the value, and a line ended by a bare LF leaves one NUL where CRLF
// leaves two. Each could be framed differently by a proxy in front.
bool isStrictlyFormed(
    const RawHeader& header, const RawHeader* next, const char* headEnd, size_t headLimit)
{
    if (header.keySize == 0 || !header.value)
        return false;
    for (size_t i = 0; i < header.keySize; ++i) {
        if (isBlankOrControl(static_cast<unsigned char>(header.key[i])))
            return false;
    }
    for (size_t i = 0; i < header.valueSize; ++i) {
        const char c = header.value[i];
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    const char* colon = header.key + header.keySize;
    if (header.value <= colon || static_cast<size_t>(header.value - colon) > headLimit
        || *colon != '\0')
        return false;
    for (const char* blank = colon + 1; blank < header.value; ++blank) {
        if (*blank != ' ' && *blank != '\t')
            return false;
    }
    const char* end = header.value + header.valueSize;
    if (*end != '\0')
        return false;
    if (end[1] != '\0')
        return false;
    // The last line is followed by the empty one, CRLF too.
    return next ? next->key == end + 2 : headEnd == end + 4;
}

// The request line: its version, then CRLF and the first header (or the empty line).
bool requestLineEndsWithCrLf(const char* version, const char* next)
{
    const char* end = version + std::strlen(version);
    return end[1] == '\0' && next == end + 2;
}

bool headIsStrictlyFormed(
    MHD_Connection* connection, const char* method, const char* version, size_t headLimit)
{
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (!info)
        return false;
    // The head is parsed in place, from its first byte: the method.
    const char* headEnd = method + info->header_size;
    std::vector<RawHeader> headers;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &collectRawHeader, &headers);
    if (!requestLineEndsWithCrLf(version, headers.empty() ? headEnd - 2 : headers.front().key))
        return false;
    for (size_t i = 0; i < headers.size(); ++i) {
        if (!isStrictlyFormed(
                headers[i], i + 1 < headers.size() ? &headers[i + 1] : nullptr, headEnd, headLimit))
            return false;
    }
    return true;
}

MHD_Result collectHeader(void* pairs, MHD_ValueKind, const char* key, const char* value)
{
    static_cast<Pairs*>(pairs)->emplace_back(lowerCase(key), value ? value : "");
    return MHD_YES;
}

struct Arguments
{
    Pairs pairs;
    // A "%00" decodes to a NUL that would cut the text short ("id%00x" would read "id").
    bool holdNul = false;
};

MHD_Result collectArgument(void* arguments, MHD_ValueKind, const char* key, size_t keySize,
    const char* value, size_t valueSize)
{
    auto* collected = static_cast<Arguments*>(arguments);
    if (std::strlen(key) != keySize || (value && std::strlen(value) != valueSize))
        collected->holdNul = true;
    collected->pairs.emplace_back(key, value ? value : "");
    return MHD_YES;
}

const sockaddr* clientAddress(MHD_Connection* connection)
{
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info ? info->client_addr : nullptr;
}

std::string addressText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!address)
        return {};
    if (address->sa_family == AF_INET)
        ::inet_ntop(
            AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
            sizeof text);
    return text;
}

HttpFront::Peer* peerOf(MHD_Connection* connection)
{
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<HttpFront::Peer*>(info->socket_context) : nullptr;
}

// A request whose body length is ambiguous could be read one way here and another way by a
// proxy in front: refused outright.
std::optional<HttpReply> framingRefusal(const HttpRequest& request, std::uint64_t maxBodyBytes)
{
    const auto lengths = request.headerValues("content-length");
    const auto codings = request.headerValues("transfer-encoding");
    for (const auto& length : lengths) {
        if (trimmed(length) != trimmed(lengths.front()))
            return errorReply(400, "conflicting Content-Length headers");
    }
    if (!codings.empty()) {
        if (codings.size() > 1 || lowerCase(trimmed(codings.front())) != "chunked")
            return errorReply(400, "unsupported transfer coding");
        if (!lengths.empty())
            return errorReply(400, "both Content-Length and Transfer-Encoding");
    }
    if (!lengths.empty()) {
        const auto text = trimmed(lengths.front());
        if (text.empty() || text.size() > 19
            || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return errorReply(400, "bad Content-Length");
        if (std::stoull(text) > maxBodyBytes)
            return errorReply(413, "the archive is larger than the upload limit");
    }
    return std::nullopt;
}

bool expectsBody(const HttpRequest& request)
{
    return !request.headerValues("content-length").empty()
        || !request.headerValues("transfer-encoding").empty();
}

// Method, path, status and time; never the query (passwords and tickets) or a cookie
// (sessions).
void logLine(
    const HttpRequest& request, const HttpReply& reply, std::chrono::steady_clock::duration taken)
{
    static std::mutex logMutex;
    std::string line = loggablePath(request.method) + ' ' + loggablePath(request.path) + ' '
        + std::to_string(reply.status) + ' '
        + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(taken).count())
        + "ms";
    if (!reply.user.empty())
        line += " user=" + loggablePath(reply.user);
    if (!reply.project.empty())
        line += " project=" + loggablePath(reply.project);
    std::lock_guard<std::mutex> lock(logMutex);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void logLibraryMessage(void*, const char* format, va_list arguments)
{
    char message[512];
    std::vsnprintf(message, sizeof message, format, arguments);
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::fprintf(stderr, "zel-buildd: http: %s\n", loggablePath(text).c_str());
}

MHD_Response* makeResponse(const HttpReply& reply)
{
    if (!reply.filePath.isEmpty()) {
        const int fd = ::open(
            QFile::encodeName(reply.filePath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat status
        {
        };
        if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            if (fd >= 0)
                ::close(fd);
            return nullptr;
        }
        return MHD_create_response_from_fd(static_cast<size_t>(status.st_size), fd);
    }
    return MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
}

} // namespace

// Answers a handed-over request once, from whichever thread the handler finishes on; when
// the handler drops it unanswered, a 500 goes out so that no connection stays suspended.
struct HttpFront::Pending
{
    HttpFront* front = nullptr;
    MHD_Connection* connection = nullptr;
    Exchange* exchange = nullptr;
    bool answered = false;

    void answer(HttpReply reply)
    {
        if (answered)
            return;
        answered = true;
        {
            std::lock_guard<std::mutex> lock(exchange->mutex);
            exchange->reply = std::move(reply);
        }
        MHD_resume_connection(connection);
        front->answered();
    }

    ~Pending() { answer(errorReply(500, "the server could not answer")); }
};

struct HttpFrontCallbacks
{
    static MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url,
        const char* method, const char* version, const char* uploadData, size_t* uploadSize,
        void** context)
    {
        auto* front = static_cast<HttpFront*>(self);
        if (!*context)
            return front->begin(connection, url, method, version, context) ? MHD_YES : MHD_NO;
        auto* exchange = static_cast<HttpFront::Exchange*>(*context);
        if (*uploadSize > 0) {
            const bool keptUp = front->receive(exchange, uploadData, *uploadSize);
            *uploadSize = 0;
            if (!keptUp)
                return MHD_NO;
            if (exchange->tooLarge && !exchange->replied) {
                const auto limit = exchange->request.bodyLimit;
                return front->send(connection, exchange,
                           limit ? limit->second
                                 : errorReply(413, "the archive is larger than the upload limit"))
                    ? MHD_YES
                    : MHD_NO;
            }
            return MHD_YES;
        }
        exchange->bodyPending = false;
        return front->finish(connection, exchange) ? MHD_YES : MHD_NO;
    }

    static void onCompleted(
        void* self, MHD_Connection* connection, void** context, MHD_RequestTerminationCode)
    {
        delete static_cast<HttpFront::Exchange*>(*context);
        *context = nullptr;
        static_cast<HttpFront*>(self)->awaitHead(connection, true);
    }

    static MHD_Result onAccept(void* self, const sockaddr* address, socklen_t)
    {
        return static_cast<HttpFront*>(self)->admits(address) ? MHD_YES : MHD_NO;
    }

    static void onConnection(void* self, MHD_Connection* connection, void** socketContext,
        MHD_ConnectionNotificationCode code)
    {
        auto* front = static_cast<HttpFront*>(self);
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            front->connectionStarted(connection, socketContext);
        else
            front->connectionClosed(socketContext);
    }
};

std::string HttpRequest::queryValue(const std::string& name) const
{
    for (const auto& pair : query) {
        if (pair.first == name)
            return pair.second;
    }
    return {};
}

std::vector<std::string> HttpRequest::headerValues(const std::string& lowerCaseName) const
{
    std::vector<std::string> values;
    for (const auto& pair : headers) {
        if (pair.first == lowerCaseName)
            values.push_back(pair.second);
    }
    return values;
}

std::string HttpRequest::header(const std::string& lowerCaseName) const
{
    const auto values = headerValues(lowerCaseName);
    return values.empty() ? std::string() : values.front();
}

HttpReply jsonReply(int status, std::string body)
{
    HttpReply reply;
    reply.status = status;
    reply.contentType = "application/json";
    reply.body = std::move(body);
    return reply;
}

HttpReply errorReply(int status, const QString& message)
{
    return jsonReply(status,
        QJsonDocument(QJsonObject { { "error", message } })
            .toJson(QJsonDocument::Compact)
            .toStdString());
}

std::string loggablePath(const std::string& path)
{
    std::string text;
    for (const unsigned char c : path) {
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::string addressGroup(const sockaddr* address)
{
    if (!address)
        return {};
    if (address->sa_family != AF_INET6)
        return addressText(address);
    const auto& ip6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&ip6)) {
        sockaddr_in ip4 {};
        ip4.sin_family = AF_INET;
        std::memcpy(&ip4.sin_addr, ip6.s6_addr + 12, 4);
        return addressText(reinterpret_cast<const sockaddr*>(&ip4));
    }
    sockaddr_in6 network {};
    network.sin6_family = AF_INET6;
    std::memcpy(network.sin6_addr.s6_addr, ip6.s6_addr, 8);
    return addressText(reinterpret_cast<const sockaddr*>(&network)) + "/64";
}

HttpFront::HttpFront(
    Admit admit, Handle handle, const QString& bodyFolder, const HttpLimits& limits)
    : admit_(std::move(admit))
    , handle_(std::move(handle))
    , bodyFolder_(bodyFolder)
    , limits_(limits)
{
    handlers_.setMaxThreadCount(limits.handlerThreads);
}

HttpFront::~HttpFront()
{
    stop();
}

bool HttpFront::start(int listeningSocket, const std::optional<Tls>& tls, QString* error)
{
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME
        | MHD_USE_ERROR_LOG;
    if (tls)
        flags |= MHD_USE_TLS;
    if (tls) {
        // Handed over through the callback, so a reload can present another pair.
        auto credentials = TlsCredentials::fromPem(tls->certificatePem, tls->keyPem, error);
        if (!credentials)
            return false;
        TlsCredentials::present(std::move(credentials));
    }
    MHD_OptionItem tlsOptions[] = {
        { MHD_OPTION_HTTPS_CERT_CALLBACK, 0, TlsCredentials::callback() },
        { MHD_OPTION_END, 0, nullptr },
    };
    // The per-address limit is counted here, by address group, not by libmicrohttpd, which
    // counts every IPv6 address apart.
    daemon_ = MHD_start_daemon(flags, 0, &HttpFrontCallbacks::onAccept, this,
        &HttpFrontCallbacks::onRequest, this, MHD_OPTION_EXTERNAL_LOGGER, &logLibraryMessage,
        nullptr, MHD_OPTION_LISTEN_SOCKET, listeningSocket, MHD_OPTION_CONNECTION_TIMEOUT,
        limits_.idleSeconds, MHD_OPTION_CONNECTION_LIMIT, limits_.connections,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.memoryPerConnection,
        MHD_OPTION_THREAD_POOL_SIZE, limits_.pollThreads, MHD_OPTION_NOTIFY_COMPLETED,
        &HttpFrontCallbacks::onCompleted, this, MHD_OPTION_NOTIFY_CONNECTION,
        &HttpFrontCallbacks::onConnection, this, MHD_OPTION_ARRAY,
        tls ? tlsOptions : tlsOptions + 1, MHD_OPTION_END);
    if (!daemon_) {
        *error = tls ? "cannot start the HTTPS server (is the certificate and key pair valid?)"
                     : "cannot start the HTTP server";
        return false;
    }
    stopping_ = false;
    watchdog_ = std::thread([this] { watchHeads(); });
    return true;
}

void HttpFront::stop()
{
    if (!daemon_)
        return;
    const auto listening = MHD_quiesce_daemon(daemon_);
    // Suspended connections must all be resumed before the daemon may stop.
    handlers_.waitForDone();
    {
        std::unique_lock<std::mutex> lock(peersMutex_);
        peersChanged_.wait(lock, [this] { return unanswered_ == 0; });
        stopping_ = true;
    }
    peersChanged_.notify_all();
    watchdog_.join();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (listening >= 0)
        ::close(listening);
}

bool HttpFront::admits(const sockaddr* address)
{
    const auto group = addressGroup(address);
    std::lock_guard<std::mutex> lock(peersMutex_);
    const auto found = connectionsPerGroup_.find(group);
    return found == connectionsPerGroup_.end() || found->second < limits_.connectionsPerAddress;
}

size_t HttpFront::connections()
{
    std::lock_guard<std::mutex> lock(peersMutex_);
    return peers_.size();
}

void HttpFront::connectionStarted(MHD_Connection* connection, void** socketContext)
{
    auto* peer = new Peer;
    peer->group = addressGroup(clientAddress(connection));
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    peer->socket = info ? info->connect_fd : -1;
    peer->since = Clock::now();
    *socketContext = peer;
    std::lock_guard<std::mutex> lock(peersMutex_);
    ++connectionsPerGroup_[peer->group];
    peers_.insert(peer);
}

void HttpFront::connectionClosed(void** socketContext)
{
    auto* peer = static_cast<Peer*>(*socketContext);
    if (!peer)
        return;
    {
        // Under the lock, so the watchdog never touches a socket that is being closed.
        std::lock_guard<std::mutex> lock(peersMutex_);
        peers_.erase(peer);
        const auto counted = connectionsPerGroup_.find(peer->group);
        if (counted != connectionsPerGroup_.end() && --counted->second == 0)
            connectionsPerGroup_.erase(counted);
    }
    delete peer;
    *socketContext = nullptr;
}

void HttpFront::awaitHead(MHD_Connection* connection, bool waiting)
{
    auto* peer = peerOf(connection);
    if (!peer)
        return;
    std::lock_guard<std::mutex> lock(peersMutex_);
    peer->waitingForHead = waiting;
    peer->since = Clock::now();
}

// libmicrohttpd's own time-out measures silence only, so a head trickled a byte at a time
// would hold its connection for ever. A shutdown of the socket makes its polling thread
// see the end of the connection and close it the usual way.
void HttpFront::watchHeads()
{
    const auto allowed = std::chrono::seconds(limits_.headSeconds);
    std::unique_lock<std::mutex> lock(peersMutex_);
    while (!peersChanged_.wait_for(lock, watchdogInterval, [this] { return stopping_; })) {
        const auto now = Clock::now();
        for (auto* peer : peers_) {
            if (peer->waitingForHead && now - peer->since > allowed && peer->socket >= 0) {
                ::shutdown(peer->socket, SHUT_RDWR);
                peer->waitingForHead = false;
            }
        }
    }
}

void HttpFront::answered()
{
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        --unanswered_;
    }
    peersChanged_.notify_all();
}

bool HttpFront::begin(MHD_Connection* connection, const char* url, const char* method,
    const char* version, void** context)
{
    awaitHead(connection, false);
    auto* exchange = new Exchange;
    *context = exchange;
    exchange->headAt = Clock::now();
    HttpRequest& request = exchange->request;
    request.method = method;
    request.path = url;
    request.peer = addressText(clientAddress(connection));
    request.peerGroup = addressGroup(clientAddress(connection));
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &request.headers);
    Arguments arguments;
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &collectArgument, &arguments);
    request.query = std::move(arguments.pairs);
    exchange->bodyPending = expectsBody(request);

    if (!headIsStrictlyFormed(connection, method, version, limits_.memoryPerConnection)) {
        exchange->malformed = true;
        return send(connection, exchange, errorReply(400, "malformed request header"));
    }
    // Which site an HTTP/1.1 request is for must be named once; the origin check of an
    // upload compares with it.
    if (std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0
        && request.headerValues("host").size() != 1) {
        exchange->malformed = true;
        return send(
            connection, exchange, errorReply(400, "an HTTP/1.1 request needs one Host header"));
    }
    if (arguments.holdNul)
        return send(connection, exchange, errorReply(400, "a query parameter holds a NUL"));
    if (auto refusal = framingRefusal(request, limits_.maxBodyBytes))
        return send(connection, exchange, *refusal);
    // A refused body is read and dropped, not stored, and the refusal follows it: clients
    // report a reply that comes before their body is sent as a broken connection. Without
    // a body the handler gives the same answer.
    if (exchange->bodyPending) {
        if (auto refusal = admit_(request)) {
            exchange->reply = std::move(refusal);
            return true;
        }
    }
    if (exchange->bodyPending && request.method == "POST") {
        exchange->body = std::make_unique<QFile>(
            bodyFolder_ + '/' + QString::fromStdString(randomHex()) + ".body");
        // Unbuffered, so a write the disk refuses fails at once and the close has nothing
        // left to lose.
        if (!exchange->body->open(
                QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            const auto failure = storeFailure(errno);
            exchange->body.reset();
            return send(connection, exchange, failure);
        }
        request.bodyPath = exchange->body->fileName();
    }
    return true;
}

bool HttpFront::receive(Exchange* exchange, const char* data, size_t size)
{
    exchange->receivedBytes += size;
    const auto since = Clock::now() - exchange->headAt - std::chrono::seconds(limits_.headSeconds);
    if (since.count() > 0
        && exchange->receivedBytes < limits_.minBodyBytesPerSecond
                * std::chrono::duration_cast<std::chrono::seconds>(since).count())
        return false;
    const auto& limit = exchange->request.bodyLimit;
    if (exchange->receivedBytes > std::min(
            limits_.maxBodyBytes, limit ? limit->first : std::numeric_limits<std::uint64_t>::max()))
        exchange->tooLarge = true;
    if (!exchange->body || exchange->replied)
        return true;
    errno = 0;
    if (exchange->tooLarge
        || exchange->body->write(data, static_cast<qint64>(size)) != static_cast<qint64>(size)) {
        const auto failure = storeFailure(errno);
        discardBody(exchange->body);
        exchange->request.bodyPath.clear();
        if (!exchange->tooLarge) {
            std::lock_guard<std::mutex> lock(exchange->mutex);
            exchange->reply = failure;
        }
    }
    return true;
}

bool HttpFront::finish(MHD_Connection* connection, Exchange* exchange)
{
    if (exchange->replied)
        return true;
    {
        std::lock_guard<std::mutex> lock(exchange->mutex);
        if (exchange->reply)
            return send(connection, exchange, *exchange->reply);
    }
    if (exchange->dispatched)
        return true;
    exchange->dispatched = true;
    if (exchange->body)
        exchange->body->close();
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        ++unanswered_;
    }
    MHD_suspend_connection(connection);
    auto pending = std::make_shared<Pending>();
    pending->front = this;
    pending->connection = connection;
    pending->exchange = exchange;
    handlers_.start([this, exchange, pending] {
        handle_(
            exchange->request, [pending](HttpReply reply) { pending->answer(std::move(reply)); });
    });
    return true;
}

bool HttpFront::send(MHD_Connection* connection, Exchange* exchange, const HttpReply& reply)
{
    exchange->replied = true;
    HttpReply sent = reply;
    MHD_Response* response = makeResponse(sent);
    if (!response) {
        sent = errorReply(404, "unknown file");
        response = makeResponse(sent);
    }
    if (!response)
        return false;
    if (!sent.contentType.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, sent.contentType.c_str());
    for (const auto& header : sent.headers)
        MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
    // The rest of a refused body is not read: the connection cannot carry another request.
    if (exchange->bodyPending || exchange->malformed)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const auto queued
        = MHD_queue_response(connection, static_cast<unsigned>(sent.status), response);
    MHD_destroy_response(response);
    logLine(exchange->request, sent, Clock::now() - exchange->headAt);
    return queued == MHD_YES;
}

} // namespace zelbuildd
