#include "platform/redis/Pool.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "platform/redis/Connection.hpp"

namespace kelm::redis {
namespace {

using Clock = std::chrono::steady_clock;

// Idle limits beyond this (or not finite) mean "never": they would overflow the clock.
constexpr double longestIdleSeconds = 1e9;

std::optional<Clock::duration> idleLimitOf(std::chrono::duration<double> idleTimeout) {
    if (!std::isfinite(idleTimeout.count()) || idleTimeout.count() >= longestIdleSeconds) {
        return std::nullopt;
    }
    if (idleTimeout.count() <= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(idleTimeout);
}

}  // namespace

Pool::Pool(Endpoint endpoint, PoolSettings settings)
    : endpoint_(std::move(endpoint)), settings_(settings), idleLimit_(idleLimitOf(settings.idleTimeout)) {
    if (settings_.maxConnections == 0) throw std::invalid_argument("redis pool of 0 connections");
    reaper_ = std::thread([this] { housekeeping(); });
}

Pool::~Pool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    housekeeper_.notify_all();
    reaper_.join();
    idle_.clear();
}

std::size_t Pool::openConnections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

template <typename RoundTrip>
auto Pool::run(std::span<const std::string_view> argv, RoundTrip roundTrip) {
    if (argv.empty()) throw std::invalid_argument("redis command without a name");
    std::unique_ptr<Connection> connection = borrow();
    try {
        auto reply = roundTrip(*connection);
        if (connection->healthy()) {
            giveBack(std::move(connection));
        } else {
            discard(std::move(connection));
        }
        return reply;
    } catch (...) {
        // Whatever failed, the connection's state is unknown: it must not carry another command.
        discard(std::move(connection));
        throw;
    }
}

Reply Pool::command(std::span<const std::string_view> argv) {
    return run(argv, [&](Connection& connection) { return connection.roundTrip(argv, std::nullopt); });
}

Reply Pool::command(std::span<const std::string_view> argv, std::chrono::milliseconds timeout) {
    return run(argv, [&](Connection& connection) { return connection.roundTrip(argv, timeout); });
}

FlatReply Pool::commandFlat(std::span<const std::string_view> argv) {
    return run(argv,
               [&](Connection& connection) { return connection.roundTripFlat(argv, std::nullopt); });
}

FlatReply Pool::commandFlat(std::span<const std::string_view> argv, ElementSink& sink) {
    return run(argv, [&](Connection& connection) {
        return connection.roundTripFlat(argv, std::nullopt, &sink);
    });
}


std::unique_ptr<Connection> Pool::borrow() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!idle_.empty()) {
            // The most recently used one: the others age and are closed when load falls.
            std::unique_ptr<Connection> connection = std::move(idle_.back().connection);
            idle_.pop_back();
            lock.unlock();
            // A server restart or a killed client leaves idle connections that would fail the
            // next command; drop them here instead.
            if (!connection->closedByPeer()) return connection;
            connection.reset();
            lock.lock();
            --open_;
            continue;
        }
        if (open_ < settings_.maxConnections) {
            ++open_;
            lock.unlock();
            try {
                return Connection::open(endpoint_, settings_);
            } catch (...) {
                lock.lock();
                --open_;
                lock.unlock();
                available_.notify_one();
                throw;
            }
        }
        available_.wait(lock);
    }
}

void Pool::giveBack(std::unique_ptr<Connection> connection) {
    bool expiresAtOnce = false;
    {
        std::lock_guard lock(mutex_);
        expiresAtOnce = idle_.empty() && idleLimit_ == Clock::duration::zero();
        idle_.push_back(Idle{std::move(connection), Clock::now()});
    }
    available_.notify_one();
    // Otherwise the housekeeper needs no wake-up: it looks at the idle list at least once per
    // idle limit, and a connection given back now expires no sooner than that.
    if (expiresAtOnce) housekeeper_.notify_one();
}

void Pool::discard(std::unique_ptr<Connection> connection) {
    connection.reset();
    {
        std::lock_guard lock(mutex_);
        --open_;
    }
    available_.notify_one();
}

void Pool::housekeeping() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!idleLimit_ || (idle_.empty() && *idleLimit_ == Clock::duration::zero())) {
            housekeeper_.wait(lock);
            continue;
        }
        if (idle_.empty()) {
            // Commands come and go without waking this thread (see giveBack).
            housekeeper_.wait_for(lock, *idleLimit_);
            continue;
        }
        const Clock::time_point deadline = idle_.front().since + *idleLimit_;
        if (Clock::now() < deadline) {
            housekeeper_.wait_until(lock, deadline);
            continue;
        }
        std::vector<std::unique_ptr<Connection>> expired;
        const Clock::time_point now = Clock::now();
        while (!idle_.empty() && idle_.front().since + *idleLimit_ <= now) {
            expired.push_back(std::move(idle_.front().connection));
            idle_.pop_front();
        }
        open_ -= expired.size();
        lock.unlock();
        expired.clear();  // closing takes system calls: not under the lock
        available_.notify_all();
        lock.lock();
    }
}

}  // namespace kelm::redis
