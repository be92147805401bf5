#include "platform/redis/Pool.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/redis/Connection.hpp"
#include "platform/text/Digits.hpp"

namespace kelm::redis {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Idle limits beyond this (or not finite) mean "never": they would overflow the clock.
constexpr double longestIdleSeconds = 1e9;

std::optional<Clock::duration> idleLimitOf(std::chrono::duration<double> idleTimeout) {
    if (!std::isfinite(idleTimeout.count()) || idleTimeout.count() >= longestIdleSeconds) {
        return std::nullopt;
    }
    if (idleTimeout.count() <= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(idleTimeout);
}

std::optional<milliseconds> positive(std::optional<milliseconds> limit) {
    return limit && limit->count() > 0 ? limit : std::nullopt;
}

PoolSettings normalised(PoolSettings settings) {
    settings.connectTimeout = positive(settings.connectTimeout);
    settings.commandTimeout = positive(settings.commandTimeout);
    return settings;
}

// "10 s", or "250 ms" for a limit that is no whole number of seconds.
std::string limitText(milliseconds limit) {
    if (limit.count() % 1000 == 0) return text::decimal(limit.count() / 1000) + " s";
    return text::decimal(limit.count()) + " ms";
}

RedisTransportError timedOut(milliseconds limit, std::string_view waitingFor = {}) {
    return RedisTransportError("timed out after " + limitText(limit) + std::string(waitingFor));
}

// What is left of a limit, in whole milliseconds rounded up; zero or less once it is over.
milliseconds leftUntil(Clock::time_point end) {
    return std::chrono::ceil<milliseconds>(end - Clock::now());
}

}  // namespace

Pool::Pool(Endpoint endpoint, PoolSettings settings)
    : endpoint_(std::move(endpoint)),
      settings_(normalised(settings)),
      idleLimit_(idleLimitOf(settings.idleTimeout)) {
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
auto Pool::run(std::span<const std::string_view> argv, std::optional<milliseconds> limitLength,
               RoundTrip roundTrip) {
    if (argv.empty()) throw std::invalid_argument("redis command without a name");
    std::optional<Limit> limit;
    if (limitLength) limit = Limit{*limitLength, Clock::now() + *limitLength};
    Borrowed borrowed = borrow(limit);
    std::unique_ptr<Connection> connection = std::move(borrowed.connection);

    // A connection keeps commandTimeout as its reply limit; a command that has spent time on
    // getting its connection, or has a limit of its own, gives the round trip what is left (at
    // least 1 ms, for one that got its connection just as its time ran out).
    std::optional<milliseconds> replyLimit;
    if (limit && (borrowed.tookTime || limit->length != settings_.commandTimeout)) {
        replyLimit = std::max(leftUntil(limit->end), milliseconds(1));
    }
    try {
        auto reply = roundTrip(*connection, replyLimit);
        if (connection->healthy()) {
            giveBack(std::move(connection));
        } else {
            discard(std::move(connection));
        }
        return reply;
    } catch (const ConnectionTimedOut&) {
        discard(std::move(connection));
        if (!limit) throw;
        throw timedOut(limit->length);
    } catch (...) {
        // Whatever failed, the connection's state is unknown: it must not carry another command.
        discard(std::move(connection));
        throw;
    }
}

Reply Pool::command(std::span<const std::string_view> argv) {
    return run(argv, settings_.commandTimeout,
               [&](Connection& connection, std::optional<milliseconds> replyLimit) {
                   return connection.roundTrip(argv, replyLimit);
               });
}

Reply Pool::command(std::span<const std::string_view> argv, milliseconds timeout) {
    if (timeout.count() <= 0) throw std::invalid_argument("redis command time limit not positive");
    return run(argv, timeout, [&](Connection& connection, std::optional<milliseconds> replyLimit) {
        return connection.roundTrip(argv, replyLimit);
    });
}

FlatReply Pool::commandFlat(std::span<const std::string_view> argv) {
    return run(argv, settings_.commandTimeout,
               [&](Connection& connection, std::optional<milliseconds> replyLimit) {
                   return connection.roundTripFlat(argv, replyLimit);
               });
}

FlatReply Pool::commandFlat(std::span<const std::string_view> argv, ElementSink& sink) {
    return run(argv, settings_.commandTimeout,
               [&](Connection& connection, std::optional<milliseconds> replyLimit) {
                   return connection.roundTripFlat(argv, replyLimit, &sink);
               });
}

Pool::Borrowed Pool::borrow(const std::optional<Limit>& limit) {
    bool waited = false;
    std::unique_lock lock(mutex_);
    while (true) {
        if (!idle_.empty()) {
            // The most recently used one: the others age and are closed when load falls.
            std::unique_ptr<Connection> connection = std::move(idle_.back().connection);
            idle_.pop_back();
            lock.unlock();
            // A server restart or a killed client leaves idle connections that would fail the
            // next command; drop them here instead.
            if (!connection->closedByPeer()) return Borrowed{std::move(connection), waited};
            connection.reset();
            lock.lock();
            --open_;
            continue;
        }
        if (open_ < settings_.maxConnections) {
            ++open_;
            lock.unlock();
            try {
                return Borrowed{open(limit), true};
            } catch (...) {
                lock.lock();
                --open_;
                lock.unlock();
                available_.notify_one();
                throw;
            }
        }
        waited = true;
        if (!limit) {
            available_.wait(lock);
        } else if (available_.wait_until(lock, limit->end) == std::cv_status::timeout &&
                   idle_.empty() && open_ >= settings_.maxConnections) {
            throw timedOut(limit->length, " waiting for a connection");
        }
    }
}

std::unique_ptr<Connection> Pool::open(const std::optional<Limit>& limit) {
    // Connecting gets connectTimeout, or what is left of the command's limit when that is less.
    std::optional<milliseconds> connectLimit = settings_.connectTimeout;
    milliseconds named{0};  // the limit a time-out reports
    if (connectLimit) named = *connectLimit;
    if (limit) {
        const milliseconds left = leftUntil(limit->end);
        if (left.count() <= 0) throw timedOut(limit->length);
        if (!connectLimit || left < *connectLimit) {
            connectLimit = left;
            named = limit->length;
        }
    }
    try {
        return Connection::open(endpoint_, connectLimit, settings_.commandTimeout);
    } catch (const ConnectionTimedOut&) {
        throw timedOut(named);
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
