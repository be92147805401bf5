// Test support: a Redis proxy on a loopback port of its own (bound in this process, the port
// picked by the kernel) that forwards every connection to a Redis server and can hold chosen
// commands (by their arguments) on their own connections until the test lets them through, to
// force an interleaving of a worker and a request, or delay every command, as a slow Redis
// does. Made closed, it holds its port with nothing listening (connects are refused, as where
// no Redis runs) until open(), as a Redis that comes up later. The proxy's threads are its own;
// the test thread opens, holds, waits and releases.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/Loopback.hpp"

namespace kelm::test {

// Forwards every connection to the Redis server on `upstreamPort`. Once hold() is given a
// predicate, the first command (its arguments) that matches it is kept back, on its own
// connection only, until release(); waitUntilHeld() tells the test that it arrived. holdAlso()
// adds a hold beside those already set, with a number of its own for waitUntilHeld(n) and
// release(n).
class HoldingRedisProxy {
public:
    using Predicate = std::function<bool(const std::vector<std::string>&)>;

    enum class Start { listening, closed };

    explicit HoldingRedisProxy(int upstreamPort, Start start = Start::listening) : upstreamPort_(upstreamPort) {
        // Without SO_REUSEADDR: while closed, no other socket can bind the port either.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress(0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(listener_);
            throw std::runtime_error("proxy: cannot bind");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (start == Start::listening) open();
    }

    // Starts listening and forwarding (once).
    void open() {
        if (acceptor_.joinable()) return;
        if (::listen(listener_, 64) != 0) throw std::runtime_error("proxy: cannot listen");
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~HoldingRedisProxy() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
            for (Hold& entry : holds_) entry.released = true;
        }
        changed_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(mutex_);
            for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
            threads.swap(threads_);
        }
        for (std::thread& thread : threads) thread.join();
        for (int fd : sockets_) ::close(fd);
    }

    int port() const { return port_; }

    // The only hold from now on (any earlier one is let go).
    void hold(Predicate predicate) {
        {
            std::lock_guard guard(mutex_);
            for (Hold& entry : holds_) entry.released = true;
            holds_.clear();
        }
        changed_.notify_all();
        holdAlso(std::move(predicate));
    }
    // One more hold; returns its number.
    std::size_t holdAlso(Predicate predicate) {
        std::lock_guard guard(mutex_);
        holds_.push_back(Hold{std::move(predicate)});
        return holds_.size() - 1;
    }
    bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitUntilHeld(lastHold(), timeout);
    }
    bool waitUntilHeld(std::size_t number,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return holds_.at(number).held; });
    }
    // Lets every held command through.
    void release() {
        {
            std::lock_guard guard(mutex_);
            for (Hold& entry : holds_) entry.released = true;
        }
        changed_.notify_all();
    }
    void release(std::size_t number) {
        {
            std::lock_guard guard(mutex_);
            holds_.at(number).released = true;
        }
        changed_.notify_all();
    }
    // Every command waits this long before it is sent on.
    void delayEach(std::chrono::milliseconds delay) {
        std::lock_guard guard(mutex_);
        delay_ = delay;
    }

private:
    void acceptLoop() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = loopbackAddress(upstreamPort_);
            if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(upstream);
                continue;
            }
            std::lock_guard guard(mutex_);
            if (stopping_) {
                ::close(client);
                ::close(upstream);
                return;
            }
            sockets_.push_back(client);
            sockets_.push_back(upstream);
            threads_.emplace_back([this, client, upstream] { forwardCommands(client, upstream); });
            threads_.emplace_back([client, upstream] { pipe(upstream, client); });
        }
    }

    static bool sendAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // send() may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed peer into an error return instead of a SIGPIPE that would end the test
            // process.
            ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    static void pipe(int from, int to) {
        char buffer[65536];
        for (;;) {
            ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
            // At the end of the input just the writing half of the other side is shut, so data
            // still under way in the opposite direction can arrive.
            if (got <= 0 || !sendAll(to, std::string_view(buffer, static_cast<std::size_t>(got)))) {
                ::shutdown(to, SHUT_WR);
                return;
            }
        }
    }

    // One complete command in RESP array form at the start of `buffer`: its length in bytes
    // and its arguments; nothing while it is incomplete.
    static std::optional<std::size_t> parseCommand(const std::string& buffer,
                                                   std::vector<std::string>& args) {
        args.clear();
        std::size_t position = 0;
        // Reads a marker and its number and moves `position` past the line end, but leaves it
        // alone when the line is incomplete. "*3\r\n" gives 3 and moves it by 4.
        auto readLine = [&](char marker) -> std::optional<long> {
            if (position >= buffer.size() || buffer[position] != marker) return std::nullopt;
            std::size_t end = buffer.find("\r\n", position);
            if (end == std::string::npos) return std::nullopt;
            long value = std::stol(buffer.substr(position + 1, end - position - 1));
            position = end + 2;
            return value;
        };
        auto count = readLine('*');
        if (!count) return std::nullopt;
        for (long i = 0; i < *count; ++i) {
            auto length = readLine('$');
            if (!length) return std::nullopt;
            const auto size = static_cast<std::size_t>(*length);
            // Wants the argument and its closing \r\n. Going by the length and not by a search
            // lets an argument contain line ends. For "*1\r\n$4\r\nPING\r\n" the position goes 4,
            // 8, 14, and 14 is the length returned.
            if (buffer.size() < position + size + 2) return std::nullopt;
            args.push_back(buffer.substr(position, size));
            position += size + 2;
        }
        return position;
    }

    void forwardCommands(int client, int upstream) {
        std::string buffer;
        char chunk[65536];
        std::vector<std::string> args;
        for (;;) {
            ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
            if (got <= 0) {
                ::shutdown(upstream, SHUT_WR);
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
            while (auto length = parseCommand(buffer, args)) {
                std::chrono::milliseconds delay{0};
                {
                    std::unique_lock lock(mutex_);
                    for (std::size_t i = 0; i < holds_.size(); ++i) {
                        if (holds_[i].held || !holds_[i].predicate(args)) continue;
                        holds_[i].held = true;
                        changed_.notify_all();
                        // holds_ may grow meanwhile: the entry is found again by its number.
                        changed_.wait(lock, [&] { return i >= holds_.size() || holds_[i].released; });
                        break;
                    }
                    delay = delay_;
                }
                if (delay.count() > 0) std::this_thread::sleep_for(delay);
                if (!sendAll(upstream, std::string_view(buffer).substr(0, *length))) return;
                buffer.erase(0, *length);
            }
        }
    }

    int upstreamPort_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    struct Hold {
        Predicate predicate;
        bool held = false;
        bool released = false;
    };
    std::size_t lastHold() {
        std::lock_guard guard(mutex_);
        return holds_.size() - 1;
    }
    std::vector<Hold> holds_;
    std::chrono::milliseconds delay_{0};
    bool stopping_ = false;
    std::vector<int> sockets_;
    std::vector<std::thread> threads_;
};

// A worker's first command for one block of the hash `blockHashKey`: the HGET of its field (a
// job that skips the blocks stored already) or, for a job that reads every block, the store of
// its digest, after the block was read. Scripts come as
// EVALSHA|EVAL <script> 3 <generation> <lease> <hash> <job> <ms> <field> <digest> <tag> <mode>.
inline HoldingRedisProxy::Predicate workerAtBlock(std::string blockHashKey, std::string field) {
    return [key = std::move(blockHashKey), field = std::move(field)](
               const std::vector<std::string>& args) {
        if (args.size() == 3) return args[0] == "HGET" && args[1] == key && args[2] == field;
        return args.size() == 12 && (args[0] == "EVALSHA" || args[0] == "EVAL") &&
               args[5] == key && args[8] == field;
    };
}

// Any command that names `key` among its arguments (whichever command reads or writes it).
inline HoldingRedisProxy::Predicate commandNaming(std::string key) {
    return [key = std::move(key)](const std::vector<std::string>& args) {
        return args.size() > 1 && std::find(args.begin() + 1, args.end(), key) != args.end();
    };
}

}  // namespace kelm::test
