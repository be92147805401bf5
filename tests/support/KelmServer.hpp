// Test support: the real kelm-api binary started as a child with a chosen web root, Redis port,
// environment and arguments, on a loopback port the kernel picks for it (--port 0). The server
// is the test's own by construction: it is ready once its own output announces the address it
// has bound ("listening on 127.0.0.1:<port>"), and port() is the port read from that line, never
// a port that merely accepts a connection. So the server must log at level Info or below.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/HeldPort.hpp"
#include "tests/support/Process.hpp"

namespace kelm::test {

struct KelmServerOptions {
    std::string webRoot;                 // --web-root (required)
    // --redis-port; 0: a port that the server holds for its whole life with nothing listening
    // (HeldPort), so that the server's Redis check fails and it runs static-only.
    int redisPort = 0;
    std::vector<std::string> env;        // extra environment entries, e.g. "BLOCK_SIZE=7"
    std::vector<std::string> args;       // extra arguments, e.g. "-v" (not --port or --host)
    // When set (root only), the server runs in a mount namespace of its own in which the web
    // root shows this directory instead: two servers then see different files under one
    // absolute path, as two hosts with a copy each do.
    std::optional<std::string> ownTree;
    // When set (root only), the server runs in a mount namespace of its own in which
    // /etc/machine-id shows this file instead: a server of another machine, to the records.
    std::optional<std::string> machineIdFile;
    // Resource limits of the server's process and the user and group it runs as (see
    // ProcessOptions).
    std::vector<ResourceLimit> limits;
    std::optional<uid_t> userId;
    std::optional<gid_t> groupId;
};

class KelmServer {
public:
    // Throws std::runtime_error, with the server's output, when it ends or does not announce
    // its address within `startTimeout`.
    explicit KelmServer(KelmServerOptions options,
                        std::chrono::milliseconds startTimeout = std::chrono::seconds(30));

    int port() const { return port_; }
    ChildProcess& process() { return *process_; }
    std::string log() const { return process_->out(); }
    bool waitForLog(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return process_->waitForOut(text, timeout);
    }

private:
    std::optional<HeldPort> redisHold_;  // the Redis port when none was given; outlives the child
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// The port of the first address in the server's announcement of its bound addresses, the
// complete line "<time>  I  listening on <address>:<port>[, <address>:<port>...]" in `log`;
// nullopt while there is none.
std::optional<int> announcedPort(std::string_view log);

// Waits until the child's output holds that announcement: its port; nullopt when the child
// ended without it or the time ran out.
std::optional<int> waitForAnnouncedPort(const ChildProcess& child,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kelm::test
