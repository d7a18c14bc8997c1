// The local HTTP peer of the network cases, on 127.0.0.1 and a free port.
// One request per connection, each on a thread of its own:
//   POST or PUT /upload  reads the whole body (Content-Length) and drops it;
//                        answers 200 with a JSON reply after the last byte
//   GET /received        the body size of the last upload, in decimal
//   GET /binary          sends BINARY from disk (sendfile) as "app.bin"
// zel-bench-peer PORT_FILE BINARY   (writes the port to PORT_FILE when ready)
//
// Plain sockets rather than an HTTP library: the peer must never be the
// slower side of a transfer, and it reads with a 1 MiB buffer and sends with
// sendfile().
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sendall.h"

namespace {

std::atomic<long long> lastUpload { -1 };

std::string reply(const char* status, const std::string& type, const std::string& body)
{
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"
        + body;
}

// The value of a header in the head (case-insensitive name), or empty.
std::string headerValue(const std::string& head, const char* name)
{
    const size_t length = std::strlen(name);
    for (size_t line = head.find("\r\n"); line != std::string::npos;
         line = head.find("\r\n", line + 2)) {
        const size_t start = line + 2;
        if (head.size() > start + length && ::strncasecmp(head.c_str() + start, name, length) == 0
            && head[start + length] == ':') {
            const size_t value = head.find_first_not_of(' ', start + length + 1);
            return head.substr(value, head.find("\r\n", value) - value);
        }
    }
    return std::string();
}

void receiveUpload(int socket, const std::string& head, std::string rest)
{
    const long long expected = std::atoll(headerValue(head, "Content-Length").c_str());
    if (::strcasecmp(headerValue(head, "Expect").c_str(), "100-continue") == 0)
        sendAll(socket, "HTTP/1.1 100 Continue\r\n\r\n");
    long long received = static_cast<long long>(rest.size());
    std::vector<char> buffer(1024 * 1024);
    while (received < expected) {
        const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        received += n;
    }
    lastUpload = received;
    sendAll(socket, reply("200 OK", "application/json", "{\"status\":\"uploaded\"}"));
}

void sendBinary(int socket, const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        sendAll(socket, reply("500 Internal Server Error", "text/plain", "no binary"));
        return;
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Disposition: attachment; filename=\"app.bin\"\r\n"
                             "Content-Length: "
        + std::to_string(info.st_size) + "\r\nConnection: close\r\n\r\n";
    off_t offset = 0;
    if (sendAll(socket, head)) {
        while (offset < info.st_size) {
            if (::sendfile(socket, fd, &offset, size_t(info.st_size - offset)) <= 0)
                break;
        }
    }
    ::close(fd);
}

void serve(int socket, const std::string& binary)
{
    std::string head;
    char buffer[64 * 1024];
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::close(socket);
            return;
        }
        head.append(buffer, size_t(n));
    }
    std::string rest = head.substr(end + 4);
    head.resize(end + 2);
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    if (requestLine.rfind("POST /upload ", 0) == 0 || requestLine.rfind("PUT /upload ", 0) == 0)
        receiveUpload(socket, head, std::move(rest));
    else if (requestLine.rfind("GET /received ", 0) == 0)
        sendAll(socket, reply("200 OK", "text/plain", std::to_string(lastUpload.load())));
    else if (requestLine.rfind("GET /binary ", 0) == 0)
        sendBinary(socket, binary);
    else
        sendAll(socket, reply("404 Not Found", "text/plain", "not here"));
    ::shutdown(socket, SHUT_WR);
    while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(socket);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: zel-bench-peer PORT_FILE BINARY\n");
        return 2;
    }
    const std::string binary = argv[2];
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::listen(listener, 16) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("zel-bench-peer: listen");
        return 1;
    }
    const std::string partial = std::string(argv[1]) + ".part";
    std::ofstream(partial) << ntohs(address.sin_port) << "\n";
    std::rename(partial.c_str(), argv[1]);
    for (;;) {
        const int socket = ::accept(listener, nullptr, nullptr);
        if (socket >= 0)
            std::thread(serve, socket, binary).detach();
    }
}
