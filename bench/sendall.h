// Writing a whole buffer to a socket, shared by the bench's peer and its bare stream.
#pragma once

#include <string>

#include <sys/socket.h>
#include <sys/types.h>

// Sends every byte of `bytes`, however many writes it takes; false once the
// peer is gone. MSG_NOSIGNAL: a closed peer is an error value, not SIGPIPE.
inline bool sendAll(int socket, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}
