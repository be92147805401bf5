// A small HTTP/1.1 server: blocking sockets, one detached thread per accepted connection (small
// stack), keep-alive with pipelined requests answered in order, deadlines for idle connections,
// slow requests and stalled sends, file bodies with sendfile(2). Boost.Beast parses requests.
// serve is called by start-up on the main thread (tests: on any one thread); the handler runs
// on the connection threads, concurrently.
#pragma once

#include <functional>
#include <string>

#include "platform/http/Listener.hpp"
#include "platform/http/Message.hpp"
#include "platform/http/ServerSettings.hpp"

namespace kelm::http {

// Builds the response of one request; runs on the connection's thread. An exception that
// escapes it gives a 500 answer and closes the connection.
using Handler = std::function<void(const Request&, Response&)>;

// Accepts connections and serves each on a thread of its own until accepting fails for good;
// returns that failure's text. A connection whose thread cannot be created is closed at once,
// and so is one that arrives while the process is out of descriptors (a spare descriptor is
// kept for taking it); running out of memory pauses accepting for a few milliseconds. The
// handler and settings are copied, so connection threads may outlive the call.
std::string serve(Listener& listener, const Handler& handler, const ServerSettings& settings = {});

}  // namespace kelm::http
