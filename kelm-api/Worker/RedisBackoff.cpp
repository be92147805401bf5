/*
 * Keeps one pending pause that failures lengthen and a reply clears; beforeCommand sleeps it
 * without clearing it.
 */
#include "kelm-api/Worker/RedisBackoff.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace kelm::server {

RedisBackoff::RedisBackoff(std::chrono::milliseconds firstPause,
                           std::chrono::milliseconds maxPause, Sleeper sleep)
    : firstPause_(firstPause), maxPause_(std::max(firstPause, maxPause)), sleep_(std::move(sleep)) {
    if (!sleep_) sleep_ = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

void RedisBackoff::beforeCommand() {
    if (pending_.count() > 0) sleep_(pending_);
}

void RedisBackoff::transportFailed() {
    // With the defaults, failures in a row give 100, 200, 400, 800, 1600, 3200, then 5000 ms,
    // since 6400 is capped.
    pending_ = pending_.count() == 0 ? firstPause_ : std::min(pending_ * 2, maxPause_);
}

void RedisBackoff::replied() { pending_ = std::chrono::milliseconds(0); }

}  // namespace kelm::server
