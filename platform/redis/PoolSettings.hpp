// Where a Redis connection pool connects and how it uses its connections: plain values, read
// by the pool when it is created.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kelm::redis {

struct Endpoint {
    std::string host;          // a host name or a literal address, resolved on connecting
    std::int64_t port = 6379;  // outside 0..65535 every command fails without connecting
};

struct PoolSettings {
    std::size_t maxConnections = 50;                  // at least 1
    std::chrono::duration<double> idleTimeout{30.0};  // seconds
    // A limit for connecting alone, inside the command's own (below). None, or zero or less:
    // only the command's limit, and without that the system's own.
    std::optional<std::chrono::milliseconds> connectTimeout;
    // The time limit of one command: waiting for a free connection, connecting and the round
    // trip together (each read and write of the round trip waits at most what is left). Past it
    // the command fails with RedisTransportError "timed out after …", and a connection whose
    // round trip it cut short is closed. None, or zero or less: no limit.
    std::optional<std::chrono::milliseconds> commandTimeout;
};

}  // namespace kelm::redis
