// The listening sockets of the HTTP server, bound from a host preference and a port.
// bindListener is called by start-up on the main thread (tests: on any thread).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/UniqueFd.hpp"

namespace kelm::http {

// The listening sockets: one per bound address, all on the same port.
struct Listener {
    std::vector<io::UniqueFd> sockets;
    std::string address;  // the bound addresses and port, for messages: "[::]:8082"
    int port = 0;         // the bound port (useful with port 0)
};

// Resolves the host preference and binds and listens on the port:
//   "::", "*", "*6"  the IPv6 wildcard, dual-stack (IPv4 clients reach it too); so does every
//                    other spelling of the unspecified IPv6 address ("::0", "0:0::0", ...)
//   "!6"             the IPv6 wildcard, IPv6 only
//   "*4", "!4"       the IPv4 wildcard
//   anything else    every address getaddrinfo gives for it; IPv6 addresses IPv6-only, except
//                    IPv4-mapped ones ("::ffff:127.0.0.1"), which only an IPv4 client can reach
// Port 0 binds an ephemeral port (the same one on every address). On a kernel without IPv6
// the dual-stack wildcards fall back to the IPv4 wildcard; of a host's several addresses one
// that this machine cannot bind (EADDRNOTAVAIL, EAFNOSUPPORT) is skipped while another binds.
// The error text names the host, the port and the reason.
std::expected<Listener, std::string> bindListener(std::string_view host, std::int64_t port);

}  // namespace kelm::http
