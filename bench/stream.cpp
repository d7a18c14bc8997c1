// The physical limit of one TCP stream on loopback: the file sent to the
// peer's upload address with sendfile() behind a minimal request head, and
// nothing else, so no client can send it faster.
// zel-bench-stream URL FILE   (URL: http://127.0.0.1:PORT/PATH)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sendall.h"

int main(int argc, char** argv)
{
    const char* const prefix = "http://127.0.0.1:";
    if (argc != 3 || std::strncmp(argv[1], prefix, std::strlen(prefix)) != 0) {
        std::fprintf(stderr, "usage: zel-bench-stream http://127.0.0.1:PORT/PATH FILE\n");
        return 2;
    }
    const char* const port = argv[1] + std::strlen(prefix);
    const char* const path = std::strchr(port, '/');
    const int file = ::open(argv[2], O_RDONLY);
    struct stat info;
    if (!path || file < 0 || ::fstat(file, &info) != 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0
        || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("zel-bench-stream: connect");
        return 1;
    }
    const std::string head = std::string("PUT ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        + "Content-Length: " + std::to_string(info.st_size) + "\r\nConnection: close\r\n\r\n";
    off_t offset = 0;
    bool sent = sendAll(socket, head);
    while (sent && offset < info.st_size)
        sent = ::sendfile(socket, file, &offset, size_t(info.st_size - offset)) > 0;
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, size_t(n));
    ::close(socket);
    ::close(file);
    if (!sent || reply.rfind("HTTP/1.1 200 ", 0) != 0) {
        std::fprintf(stderr, "zel-bench-stream: the peer did not take the whole file\n");
        return 1;
    }
    return 0;
}
