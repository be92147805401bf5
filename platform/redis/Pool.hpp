// A Redis connection pool over hiredis: at most maxConnections open connections in one set
// shared by all threads; each command borrows one connection (an idle one, else a new one,
// else it waits for one to come back) for one round trip in argv form, binary-safe. A
// connection whose round trip failed, or that the server closed while it sat idle, is closed
// and never handed out again; one idle longer than idleTimeout is closed by a housekeeping
// thread. Creating a pool opens no connection and sends nothing. Thread-safe: any number of
// threads may send commands through one pool at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/redis/FlatReply.hpp"
#include "platform/redis/Reply.hpp"

namespace kelm::redis {

// A command that got no reply: no connection could be made, it broke in the round trip, or
// the reply did not come within the time limit. what() is hiredis's error text, or
// "invalid port N" for a port outside 0..65535.
class RedisTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Endpoint {
    std::string host;          // a host name or a literal address, resolved on connecting
    std::int64_t port = 6379;  // outside 0..65535 every command fails without connecting
};

struct PoolSettings {
    std::size_t maxConnections = 50;                       // at least 1
    std::chrono::duration<double> idleTimeout{30.0};       // seconds
    std::optional<std::chrono::milliseconds> connectTimeout;  // none: the system's own
    std::optional<std::chrono::milliseconds> commandTimeout;  // none: wait for the reply
};

class Connection;

class Pool {
public:
    // Starts the housekeeping thread. Throws std::invalid_argument for maxConnections 0.
    explicit Pool(Endpoint endpoint, PoolSettings settings = {});
    // Stops and joins the housekeeping thread and closes the idle connections. No command
    // may be running.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Sends one command (name first, then its arguments) and reads its reply; error replies
    // are returned as replies. Throws RedisTransportError, and std::invalid_argument for an
    // empty argv.
    Reply command(std::span<const std::string_view> argv);
    Reply command(std::initializer_list<std::string_view> argv) {
        return command(std::span<const std::string_view>(argv.begin(), argv.size()));
    }

    // The same with a reply time limit of its own for this one round trip (in place of
    // commandTimeout).
    Reply command(std::span<const std::string_view> argv, std::chrono::milliseconds timeout);
    Reply command(std::initializer_list<std::string_view> argv, std::chrono::milliseconds timeout) {
        return command(std::span<const std::string_view>(argv.begin(), argv.size()), timeout);
    }

    // The same, the reply read into one flat buffer: for large arrays of strings (HGETALL,
    // KEYS), where a tree of reply objects would take several times the reply's size.
    FlatReply commandFlat(std::span<const std::string_view> argv);
    FlatReply commandFlat(std::initializer_list<std::string_view> argv) {
        return commandFlat(std::span<const std::string_view>(argv.begin(), argv.size()));
    }
    // The same, the array's elements handed to `sink` as they are read and not kept.
    FlatReply commandFlat(std::span<const std::string_view> argv, ElementSink& sink);
    FlatReply commandFlat(std::initializer_list<std::string_view> argv, ElementSink& sink) {
        return commandFlat(std::span<const std::string_view>(argv.begin(), argv.size()), sink);
    }

    const Endpoint& endpoint() const { return endpoint_; }
    const PoolSettings& settings() const { return settings_; }
    std::size_t openConnections() const;  // idle and borrowed

private:
    struct Idle {
        std::unique_ptr<Connection> connection;
        std::chrono::steady_clock::time_point since;
    };

    template <typename RoundTrip>
    auto run(std::span<const std::string_view> argv, RoundTrip roundTrip);
    std::unique_ptr<Connection> borrow();
    void giveBack(std::unique_ptr<Connection> connection);
    void discard(std::unique_ptr<Connection> connection);
    void housekeeping();

    Endpoint endpoint_;
    PoolSettings settings_;
    std::optional<std::chrono::steady_clock::duration> idleLimit_;  // none: never closed

    mutable std::mutex mutex_;
    std::condition_variable available_;     // an idle connection or a free slot for a borrower
    std::condition_variable housekeeper_;   // stopping, or a connection to expire at once
    std::deque<Idle> idle_;                 // oldest first; borrowers take the newest
    std::size_t open_ = 0;
    bool stopping_ = false;
    std::thread reaper_;
};

}  // namespace kelm::redis
