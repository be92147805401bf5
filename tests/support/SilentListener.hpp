// Test support: a peer that never answers. A socket that listens on a loopback port and,
// unless a test accepts, never accepts: the kernel completes connections from its backlog, and
// nothing ever answers; with its backlog filled, a connect to it never completes either. Used
// from the test's own thread.
#pragma once

#include <vector>

namespace kelm::test {

class SilentListener {
public:
    // Throws std::runtime_error when it cannot listen.
    explicit SilentListener(int backlog);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }
    int acceptOne() const;

    // Connects until the backlog is full: true once a connection stays pending.
    bool fillBacklog();

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace kelm::test
