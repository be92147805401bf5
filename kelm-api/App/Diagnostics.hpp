// The test-file route with its file given, for tests: the build setting cannot change at run
// time. Any thread.
#pragma once

#include <string>

#include "platform/router/Router.hpp"

namespace kelm::server {

// GET "/debug/t1" for the file at `path`: {"ok":true,"sha1sum":…}. An empty path, a missing
// or unreadable file throw (the router's status-500 answer).
router::Action debugT1HandlerFor(std::string path);

}  // namespace kelm::server
