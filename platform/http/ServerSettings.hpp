// The settings of the HTTP server: its deadlines and limits. A plain value, copied by serve()
// for its connection threads.
#pragma once

#include <chrono>
#include <cstddef>

namespace kelm::http {

struct ServerSettings {
    // No byte of a next request for this long: the connection is closed.
    std::chrono::milliseconds idleTimeout{30000};
    // A request (the empty lines before it, its header, and its body if any) not complete this
    // long after its first byte: the connection is dropped without an answer.
    std::chrono::milliseconds headerTimeout{30000};
    // A send that makes no progress for this long: the connection is abandoned.
    std::chrono::milliseconds sendTimeout{30000};
    // After the last answer on a connection that closes, the client's unread bytes are drained
    // for at most this long (the client has had the close since the answer's end).
    std::chrono::milliseconds lingerTimeout{2000};
    std::size_t threadStackSize = 256 * 1024;
    std::size_t maxHeaderBytes = 8 * 1024;    // larger: 431 and close
    std::size_t maxBodyBytes = 1024 * 1024;   // larger: 413 and close
    // Empty lines allowed before a request line; one more and the connection is closed.
    int maxEmptyLines = 8;
};

}  // namespace kelm::http
