// A Redis connection pool over hiredis: at most maxConnections open connections in one set
// shared by all threads; each command borrows one connection (the idle one used last, else a
// new one, else it waits for one to come back) for one round trip in argv form, binary-safe.
// Every command keeps to its time limit (PoolSettings::commandTimeout, or its own), waiting for
// a connection included. A connection whose round trip failed or timed out, or that the server
// closed while it sat idle, is closed and never handed out again; one idle longer than
// idleTimeout is closed by a housekeeping thread, so that the connections beyond what the load
// needs go away when it falls. Creating a pool opens no connection and sends nothing.
// Thread-safe: any number of threads may send commands through one pool at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "platform/redis/FlatReply.hpp"
#include "platform/redis/PoolSettings.hpp"
#include "platform/redis/Reply.hpp"
#include "platform/redis/TransportError.hpp"

namespace kelm::redis {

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

    // The same with a time limit of its own for this one command, in place of commandTimeout
    // (std::invalid_argument unless it is positive).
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
    // As given, except that limits of zero or less read as none.
    const PoolSettings& settings() const { return settings_; }
    std::size_t openConnections() const;  // idle and borrowed

private:
    using Clock = std::chrono::steady_clock;
    struct Idle {
        std::unique_ptr<Connection> connection;
        Clock::time_point since;
    };
    // A command's time limit and the moment it runs out.
    struct Limit {
        std::chrono::milliseconds length;
        Clock::time_point end;
    };
    struct Borrowed {
        std::unique_ptr<Connection> connection;
        bool tookTime = false;  // it waited for a connection or opened one
    };

    template <typename RoundTrip>
    auto run(std::span<const std::string_view> argv, std::optional<std::chrono::milliseconds> limit,
             RoundTrip roundTrip);
    Borrowed borrow(const std::optional<Limit>& limit);
    std::unique_ptr<Connection> open(const std::optional<Limit>& limit);
    void giveBack(std::unique_ptr<Connection> connection);
    void discard(std::unique_ptr<Connection> connection);
    void housekeeping();

    Endpoint endpoint_;
    PoolSettings settings_;
    std::optional<Clock::duration> idleLimit_;  // none: never closed

    mutable std::mutex mutex_;
    std::condition_variable available_;     // an idle connection or a free slot for a borrower
    std::condition_variable housekeeper_;   // stopping, or a connection to expire at once
    std::deque<Idle> idle_;                 // oldest first; borrowers take the newest
    std::size_t open_ = 0;
    bool stopping_ = false;
    std::thread reaper_;
};

}  // namespace kelm::redis
