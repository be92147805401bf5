// A small HTTP/1.1 server: blocking sockets, one detached thread per accepted connection (small
// stack), keep-alive with pipelined requests answered in order, deadlines for idle connections,
// slow requests and stalled sends, file bodies with sendfile(2). Boost.Beast parses requests.
// bindListener and serve are called by start-up on the main thread (tests: on any one thread);
// the handler runs on the connection threads, concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/Message.hpp"
#include "platform/io/UniqueFd.hpp"

namespace kelm::http {

// Builds the response of one request; runs on the connection's thread. An exception that
// escapes it gives a 500 answer and closes the connection.
using Handler = std::function<void(const Request&, Response&)>;

struct ServerSettings {
    // No byte of a next request for this long: the connection is closed.
    std::chrono::milliseconds idleTimeout{30000};
    // A request (header, and body if any) not complete this long after its first byte: the
    // connection is dropped without an answer.
    std::chrono::milliseconds headerTimeout{30000};
    // A send that makes no progress for this long: the connection is abandoned.
    std::chrono::milliseconds sendTimeout{30000};
    std::size_t threadStackSize = 256 * 1024;
    std::size_t maxHeaderBytes = 8 * 1024;    // larger: 431 and close
    std::size_t maxBodyBytes = 1024 * 1024;   // larger: 413 and close
};

// The listening sockets: one per bound address, all on the same port.
struct Listener {
    std::vector<io::UniqueFd> sockets;
    std::string address;  // the bound addresses and port, for messages: "[::]:8082"
    int port = 0;         // the bound port (useful with port 0)
};

// Resolves the host preference and binds and listens on the port:
//   "::", "*", "*6"  the IPv6 wildcard, dual-stack (IPv4 clients reach it too)
//   "!6"             the IPv6 wildcard, IPv6 only
//   "*4", "!4"       the IPv4 wildcard
//   anything else    every address getaddrinfo gives for it
// Port 0 binds an ephemeral port (the same one on every address). On a kernel without IPv6
// the dual-stack wildcards fall back to the IPv4 wildcard; of a host's several addresses one
// that this machine cannot bind (EADDRNOTAVAIL, EAFNOSUPPORT) is skipped while another binds.
// The error text names the host, the port and the reason.
std::expected<Listener, std::string> bindListener(std::string_view host, std::int64_t port);

// Accepts connections and serves each on a thread of its own until accepting fails for good;
// returns that failure's text. A connection whose thread cannot be created is closed at once,
// and so is one that arrives while the process is out of descriptors (a spare descriptor is
// kept for taking it); running out of memory pauses accepting for a few milliseconds. The
// handler and settings are copied, so connection threads may outlive the call.
std::string serve(Listener& listener, const Handler& handler, const ServerSettings& settings = {});

}  // namespace kelm::http
