// A small HTTP/1.1 server: blocking sockets, one thread per accepted connection (small stack),
// keep-alive with pipelined requests answered in order, deadlines for idle connections and slow
// headers, file bodies with sendfile(2). Boost.Beast parses the requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/Message.hpp"
#include "platform/io/UniqueFd.hpp"

namespace kelm::http {

// Builds the response of one request; runs on the connection's thread. An exception that
// escapes it gives a 500 answer and closes the connection.
using Handler = std::function<void(const Request&, Response&)>;

struct ServerSettings {
    std::chrono::milliseconds idleTimeout{30000};    // no byte of a next request for this long
    std::chrono::milliseconds headerTimeout{30000};  // a request header not complete in this time
    std::chrono::milliseconds sendTimeout{30000};    // a write that makes no progress this long
    std::size_t threadStackSize = 256 * 1024;
    std::size_t maxBodyBytes = 1024 * 1024;
};

// The listening socket.
struct Listener {
    io::UniqueFd fd;
    std::string address;  // the bound address and port, for messages
    int port = 0;         // the bound port (useful with port 0)
};

// Resolves the host preference ("::", "*", "*4", "!4", "*6", "!6" or a host name or literal
// address) and binds and listens on the port. The error text names the host, port and reason.
std::expected<Listener, std::string> bindListener(std::string_view host, std::int64_t port);

// Accepts connections and serves each on a thread of its own until accepting fails for good;
// returns that failure's text. A connection whose thread cannot be created is closed at once.
std::string serve(Listener& listener, const Handler& handler, const ServerSettings& settings = {});

}  // namespace kelm::http
