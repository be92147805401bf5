// The start-up sequence of kelm-api, on the main thread: command line, version, runtime record,
// environment overrides, the single Redis check that fixes Redis mode or static-only mode, the
// job scripts loaded, the workers, the three announcement lines, then the web application, the
// web root and the server, announced once it listens.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelm-api/Config/RuntimeConfig.hpp"

namespace kelm::server {

// Connects through a new pool for redisHost:redisPort (defaultPoolSettings) and sends PING (any
// reply, an error reply included, is success). Bounded: 5 s for the connect and the reply
// together, past which the error text is "timed out after 5 s". Every failure becomes the error
// text; nothing escapes.
std::expected<std::shared_ptr<redis::Pool>, std::string> connectRedisChecked(const KelmConfig& config);

// Loads every job script (jobScripts()) into Redis once. When Redis refuses one (a user not
// allowed SCRIPT LOAD, a password that was not given), tries the road the scripts then take at
// their use, EVAL and EVALSHA, with a script of no effect, and logs one line with Redis's
// answers: a Warn line that each job script is sent whole with EVAL at its first use, when
// both run; else an Error line that no block digest can be kept (the requests meet the same
// refusal). A load that fails without a reply is one Error line too. Start-up goes on; nothing
// escapes.
void loadJobScripts(const KelmRuntimeConfig& runtime);

// Builds the application, enters the web root, binds the listener, logs the Info line
// "listening on <address>:<port>" (every address bound, with the port bound, separated by
// ", ") and serves on this thread. Returns only on a failure, with exit status 1 and the
// failure on standard error: the web root cannot be entered, the listen socket cannot be set
// up, or serving stopped.
int runWebServer(const KelmRuntimeConfig& runtime);

// "kelm-api: ", the text and a line feed on standard error: how a failure that ends the
// process is reported, by start-up, the web server and the top level alike.
void reportFailure(std::string_view text);

// The whole process; returns its exit status.
int kelmApiMain(const std::vector<std::string>& arguments, const std::string& argv0);

}  // namespace kelm::server
