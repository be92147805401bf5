// Test support: the real kelm-api binary started as a child on a free loopback port, with a
// chosen web root, Redis port, environment and arguments; ready once its port accepts.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Process.hpp"

namespace kelm::test {

struct KelmServerOptions {
    std::string webRoot;                 // --web-root (required)
    int redisPort = 0;                   // --redis-port; 0: a free port with nothing listening
    std::vector<std::string> env;        // extra environment entries, e.g. "BLOCK_SIZE=7"
    std::vector<std::string> args;       // extra arguments, e.g. "-v"
    // When set (root only), the server runs in a mount namespace of its own in which the web
    // root shows this directory instead: two servers then see different files under one
    // absolute path, as two hosts with a copy each do.
    std::optional<std::string> ownTree;
    // When set (root only), the server runs in a mount namespace of its own in which
    // /etc/machine-id shows this file instead: a server of another machine, to the records.
    std::optional<std::string> machineIdFile;
};

class KelmServer {
public:
    explicit KelmServer(KelmServerOptions options);

    int port() const { return port_; }
    ChildProcess& process() { return *process_; }
    std::string log() const { return process_->out(); }
    bool waitForLog(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return process_->waitForOut(text, timeout);
    }

private:
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// True once a TCP connection to 127.0.0.1:port succeeds, false after `timeout`.
bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kelm::test
