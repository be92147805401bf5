// The failure of a Redis command that got no reply, as an exception: no connection could be
// made, the connection broke in the round trip, or the command's time limit ran out. An error
// reply of the server is no such failure: it comes back as a reply (Reply.hpp).
#pragma once

#include <stdexcept>

namespace kelm::redis {

// what() is hiredis's error text; "invalid port N" for a port outside 0..65535; or, when the
// command's time limit ran out, "timed out after 10 s" (the limit in whole seconds, else in
// milliseconds), followed by " waiting for a connection" when none came free in that time.
class RedisTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kelm::redis
