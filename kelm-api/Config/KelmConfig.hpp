// The nine start-up settings. Made by the option parser, copied once with the environment
// overrides applied, then fixed for the run. A plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kelm::server {

struct KelmConfig {
    std::string host;                 // HTTP listen host
    std::int64_t port = 0;            // HTTP listen port
    std::string redisHost;
    std::int64_t redisPort = 0;
    std::string webRoot;              // as configured: neither made absolute nor normalised
    std::int64_t blockSizeInByte = 0; // positive once start-up has accepted it
    std::int64_t fileWorkerCount = 0;
    bool verbose = false;
    bool showVersion = false;

    friend bool operator==(const KelmConfig&, const KelmConfig&) = default;
};

// host "0.0.0.0", port 8082, redis 127.0.0.1:6379, webRoot "/nonexistent", 2 MiB blocks,
// 2 workers. The command-line options take their defaults from it but for host and webRoot,
// whose option defaults are "::" and "."; start-up uses it in no other way.
KelmConfig defaultConfig();

// KelmConfig {host = "…", port = …, …, showVersion = False}, with no line end. Inside the
// quoted texts a backslash precedes every double quote and backslash; a line feed, carriage
// return and tab show as \n, \r and \t, every other control byte (below 0x20, and 0x7F) as
// \x and two lowercase hexadecimal digits; all other bytes, UTF-8 included, stay as they are.
std::string kelmConfigToText(const KelmConfig& config);

}  // namespace kelm::server
