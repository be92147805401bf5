// Pieces of the diagnostic routes that tests call directly. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/redis/Reply.hpp"
#include "platform/router/Router.hpp"

namespace kelm::server {

// GET "/debug/t1" for the file at `path`: {"ok":true,"sha1sum":…}. An empty path, a missing
// or unreadable file throw (the router's status-500 answer).
router::Action debugT1HandlerFor(std::string path);

// The counter of an INCR reply: an integer reply's value, or the integer that a status or
// bulk reply's text begins with (optional sign, decimal digits); nothing for any other reply.
std::optional<std::int64_t> counterOfReply(redis::ReplyView reply);

}  // namespace kelm::server
