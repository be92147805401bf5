// A Redis connection pool over hiredis: at most maxConnections open connections in one
// stripe; each command borrows one connection for one round trip, in argv form (binary-safe);
// a connection idle longer than idleTimeout is closed; a broken connection is dropped and
// never handed out again. Thread-safe; creating a pool opens no connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/redis/Reply.hpp"

namespace kelm::redis {

// A command that got no reply: no connection could be made, or it broke in the round trip.
class RedisTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Endpoint {
    std::string host;
    std::int64_t port = 6379;  // outside 0..65535 every connect fails with a transport error
};

struct PoolSettings {
    std::size_t maxConnections = 50;
    std::chrono::duration<double> idleTimeout{30.0};
    std::optional<std::chrono::milliseconds> connectTimeout;  // none: the system's own
    std::optional<std::chrono::milliseconds> commandTimeout;  // none: wait for the reply
};

class Pool {
public:
    Pool(Endpoint endpoint, PoolSettings settings = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Sends one command and reads its reply. Throws RedisTransportError.
    Reply command(std::span<const std::string_view> argv);
    Reply command(std::initializer_list<std::string_view> argv) {
        return command(std::span<const std::string_view>(argv.begin(), argv.size()));
    }

    const Endpoint& endpoint() const { return endpoint_; }
    std::size_t openConnections() const;  // idle and borrowed

private:
    struct Connection;
    std::unique_ptr<Connection> borrow();
    void giveBack(std::unique_ptr<Connection> connection);
    void housekeeping();

    Endpoint endpoint_;
    PoolSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;
    bool stopping_ = false;
    std::thread reaper_;
};

}  // namespace kelm::redis
