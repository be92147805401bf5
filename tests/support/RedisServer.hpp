// Test support: a real redis-server child on a loopback port, without persistence but for the
// snapshots a test asks for (save()), its data in a temporary directory. redis-server cannot
// pick a port of its own, so the fixture holds one for its whole life (HeldPort, beside the
// server): the kernel hands it to no other socket that asks for a free port, and the server
// binds it beside the hold, after a stop() too. While the server is stopped the hold shares the
// port with no one, so that a connect there is refused, as where no Redis runs. The server is the test's own by check: ready
// once PING gets a reply (an error reply counts: a server started with --requirepass answers
// NOAUTH) from the child itself, as INFO's process_id shows, or, where INFO is refused (a
// password, a user not allowed it), as the child's own listening socket on the port shows.
// stop() kills it, start() runs it again on the same port with no data, pause() holds it
// still; the destructor kills it. Used from the test's own thread; client() may be shared with
// the threads a test starts.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/Pool.hpp"
#include "tests/support/HeldPort.hpp"
#include "tests/support/Process.hpp"

namespace kelm::test {

class RedisServer {
public:
    // Extra redis-server arguments, e.g. {"--requirepass", "secret"}. Throws
    // std::runtime_error when the server does not come up.
    explicit RedisServer(std::vector<std::string> extraArgs = {});
    // The same on this very port (once; throws when it is taken).
    RedisServer(std::vector<std::string> extraArgs, int port);
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    int port() const { return port_; }
    const std::string& dataDirectory() const { return dir_.path(); }

    // A pool for the test's own commands (10 s reply limit, so a stuck server fails the test
    // instead of hanging it). The same pool for the fixture's whole life: connections that a
    // stop() or a CLIENT KILL closed are dropped by the pool itself.
    redis::Pool& client() { return *client_; }

    // Sends a command through client() and returns the printed reply: Bulk "v", Nil,
    // Integer 1, Status "OK", Error "…", Array [...].
    std::string command(std::initializer_list<std::string_view> argv);

    // Kills the server (SIGKILL) and waits for it to end.
    void stop();
    // Starts it again on the same port, empty (another program that binds that very port
    // meanwhile is waited out for a few seconds). Throws std::runtime_error when it fails.
    void start();
    // Writes a snapshot of the data now (SAVE), into the data directory.
    void save();
    // Kills the server as a crash would and starts it again on the same port from its last
    // snapshot (what save() wrote; empty when it never ran), as a Redis that reloads its dump
    // file after a crash. Throws std::runtime_error when it fails.
    void restartFromSnapshot();
    // Holds the server still (SIGSTOP) with everything open: the kernel still completes
    // connects from its backlog and takes commands in, and nothing is answered, as with a server
    // stuck in a long command. resume() (SIGCONT) lets it handle what has come in meanwhile.
    // stop() and the destructor end a paused server too. The client() must not be used meanwhile.
    void pause();
    void resume();
    bool running() const { return process_ != nullptr; }

    // What the server wrote to standard output and error (for failure messages).
    std::string log() const;

private:
    bool launch();  // false when the port was taken
    void relaunch();

    std::vector<std::string> extraArgs_;
    TempDir dir_;
    std::optional<HeldPort> hold_;  // none for a port the test named
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::string lastLog_;
    std::unique_ptr<redis::Pool> client_;
};

}  // namespace kelm::test
