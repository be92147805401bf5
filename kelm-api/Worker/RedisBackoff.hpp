// The pause a file worker makes before a Redis command after the connection failed: nothing
// while Redis answers; after a transport failure a pause before every command, starting at
// 100 ms and doubling with each further failure in a row up to 5 s; the first command that
// gets a reply resets it. Keeps a worker whose Redis is gone from spinning through its jobs.
// One per worker thread; not thread-safe.
#pragma once

#include <chrono>
#include <functional>

namespace kelm::server {

class RedisBackoff {
public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    explicit RedisBackoff(std::chrono::milliseconds firstPause = std::chrono::milliseconds(100),
                          std::chrono::milliseconds maxPause = std::chrono::seconds(5),
                          Sleeper sleep = {});

    // Waits the pending pause, if any.
    void beforeCommand();
    void transportFailed();
    void replied();

    // The pause the next command waits; zero while Redis answers.
    std::chrono::milliseconds pendingPause() const { return pending_; }

private:
    std::chrono::milliseconds firstPause_;
    std::chrono::milliseconds maxPause_;
    Sleeper sleep_;
    std::chrono::milliseconds pending_{0};
};

}  // namespace kelm::server
