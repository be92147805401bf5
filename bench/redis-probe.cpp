// Benchmark helper that watches Redis while kelm-api works, so that a benchmark times the
// server's work from the keys it writes instead of from polls that load the server.
//
//   redis-probe hashed REDIS_PORT HTTP_PORT PATH KEY [HTTP_PORT PATH KEY]...
//       One GET PATH to each HTTP_PORT (the request that starts the file's job), then reads every
//       KEY about once a millisecond until all read "done". Prints the seconds from the first
//       request to the last "done".
//   redis-probe wait REDIS_PORT KEY...
//       The waiting alone, timed from its start.
//   redis-probe stall REDIS_PORT HTTP_PORT PATH
//       A client of its own sends PING in a tight loop; 300 ms later GET PATH is made, and 200 ms
//       after its answer the client stops. Prints four figures: the request's milliseconds, the
//       client's longest PING round trip from the request's start on, its longest before the
//       request, and the number of PINGs.
//
// Every mode fails (status 1, a line on standard error) on an answer whose status is not 200 or
// whose body lacks "ok":true, on a KEY reading "error", and after ten minutes without an end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "redis-probe: %s\n", text.c_str());
    std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("cannot connect to port " + std::to_string(port));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void sendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) fail("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

// One Redis connection speaking the wire protocol directly; replies of the kinds GET and PING
// give (bulk string, nil, status, error).
class Redis {
public:
    explicit Redis(int port) : fd_(connectTo(port)) {}
    ~Redis() { ::close(fd_); }
    Redis(const Redis&) = delete;
    Redis& operator=(const Redis&) = delete;

    // The reply's text; nothing for nil. An error reply ends the program.
    std::optional<std::string> command(const std::vector<std::string>& args) {
        std::string text = "*" + std::to_string(args.size()) + "\r\n";
        for (const auto& arg : args) text += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
        sendAll(fd_, text);
        std::string line = readLine();
        switch (line.empty() ? '?' : line[0]) {
        case '+':
        case ':':
            return line.substr(1);
        case '$': {
            long length = std::strtol(line.c_str() + 1, nullptr, 10);
            if (length < 0) return std::nullopt;
            fill(static_cast<std::size_t>(length) + 2);
            std::string value = buffer_.substr(0, static_cast<std::size_t>(length));
            buffer_.erase(0, static_cast<std::size_t>(length) + 2);
            return value;
        }
        default:
            fail("redis answered " + line);
        }
    }

private:
    void fill(std::size_t bytes) {
        char chunk[4096];
        while (buffer_.size() < bytes) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) fail("redis closed the connection");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::string readLine() {
        std::size_t end;
        char chunk[4096];
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) fail("redis closed the connection");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
    }

    int fd_;
    std::string buffer_;
};

// GET path on 127.0.0.1:port; fails unless the answer is 200 with "ok":true in its body.
void metadataRequest(int port, const std::string& path) {
    int fd = connectTo(port);
    sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
    std::string reply;
    char chunk[16384];
    std::size_t headerEnd = std::string::npos, total = 0;
    while (true) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0) fail("reading the answer to " + path + " failed");
        if (n > 0) reply.append(chunk, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos && (headerEnd = reply.find("\r\n\r\n")) != std::string::npos) {
            auto at = reply.find("Content-Length: ");
            if (at == std::string::npos || at > headerEnd) fail("answer to " + path + " without Content-Length");
            total = headerEnd + 4 + std::stoul(reply.substr(at + 16));
        }
        if (headerEnd != std::string::npos && reply.size() >= total) break;
        if (n == 0) fail("connection closed before the answer to " + path + " was complete");
    }
    ::close(fd);
    if (!reply.starts_with("HTTP/1.1 200 ")) {
        fail(path + " answered " + reply.substr(0, reply.find("\r\n")));
    }
    if (reply.find("\"ok\":true", headerEnd) == std::string::npos) {
        fail(path + " answered " + reply.substr(headerEnd + 4, 300));
    }
}

constexpr auto kGiveUp = std::chrono::minutes(10);

// Reads every key about once a millisecond until all read "done"; returns when the last did.
Clock::time_point waitDone(Redis& redis, std::vector<std::string> keys) {
    const auto start = Clock::now();
    while (!keys.empty()) {
        std::vector<std::string> left;
        for (const auto& key : keys) {
            auto status = redis.command({"GET", key});
            if (status == "error") fail(key + " reads \"error\"");
            if (status != "done") left.push_back(key);
        }
        if (left.size() == keys.size()) {
            if (Clock::now() - start > kGiveUp) fail(left.front() + " never reads \"done\"");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        keys = std::move(left);
    }
    return Clock::now();
}

int hashed(int argc, char** argv) {
    if (argc < 6 || (argc - 3) % 3 != 0) fail("usage: hashed REDIS_PORT HTTP_PORT PATH KEY...");
    Redis redis(std::atoi(argv[2]));
    std::vector<std::string> keys;
    const auto start = Clock::now();
    for (int i = 3; i < argc; i += 3) {
        metadataRequest(std::atoi(argv[i]), argv[i + 1]);
        keys.emplace_back(argv[i + 2]);
    }
    std::printf("%.4f\n", seconds(waitDone(redis, keys) - start));
    return 0;
}

int waitOnly(int argc, char** argv) {
    if (argc < 4) fail("usage: wait REDIS_PORT KEY...");
    Redis redis(std::atoi(argv[2]));
    const auto start = Clock::now();
    std::printf("%.4f\n", seconds(waitDone(redis, {argv + 3, argv + argc}) - start));
    return 0;
}

int stall(int argc, char** argv) {
    if (argc != 5) fail("usage: stall REDIS_PORT HTTP_PORT PATH");
    const int redisPort = std::atoi(argv[2]);
    std::atomic<bool> stop{false};
    std::atomic<Clock::rep> requestStart{Clock::time_point::max().time_since_epoch().count()};
    Clock::duration worstBefore{}, worstDuring{};
    long pings = 0;
    std::thread client([&] {
        Redis redis(redisPort);
        while (!stop.load(std::memory_order_relaxed)) {
            const auto sent = Clock::now();
            if (redis.command({"PING"}) != "PONG") fail("PING not answered PONG");
            const auto answered = Clock::now();
            // A round trip that ends after the request began counts as during it.
            auto& worst = answered.time_since_epoch().count() >= requestStart.load() ? worstDuring : worstBefore;
            worst = std::max(worst, answered - sent);
            ++pings;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    requestStart.store(start.time_since_epoch().count());
    metadataRequest(std::atoi(argv[3]), argv[4]);
    const auto end = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.store(true);
    client.join();
    std::printf("%.3f %.3f %.3f %ld\n", seconds(end - start) * 1e3, seconds(worstDuring) * 1e3,
                seconds(worstBefore) * 1e3, pings);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hashed") return hashed(argc, argv);
    if (mode == "wait") return waitOnly(argc, argv);
    if (mode == "stall") return stall(argc, argv);
    std::fprintf(stderr, "usage: redis-probe hashed|wait|stall ...\n");
    return 2;
}
