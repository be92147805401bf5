// The life of one accepted connection: read a request, run the handler, send the answer,
// repeat while keep-alive holds; close on the idle time-out, on the request deadline (which
// runs from a request's first byte, the empty lines allowed before its request line included),
// on more empty lines than allowed, on bad, oversized or unsupported requests (after a 400,
// 413, 431 or 505 answer) and when a send fails. Runs on the connection's own thread, which it
// blocks; the handler and settings must outlive it.
#pragma once

#include "platform/http/Server.hpp"
#include "platform/io/UniqueFd.hpp"

namespace kelm::http {

void serveConnection(io::UniqueFd socket, const Handler& handler, const ServerSettings& settings);

}  // namespace kelm::http
