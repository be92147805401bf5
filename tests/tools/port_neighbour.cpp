// port_neighbour: a busy neighbour for the test suite, as other programs on a developer's machine
// or a shared CI host are. Its threads keep binding loopback ports (127.0.0.1 and ::1; the port
// picked by the kernel or one drawn from its ephemeral range; with and without SO_REUSEADDR),
// listen on each for a moment and drop whatever connects; now and then one connects to its own
// listener, which takes an ephemeral port as any client does. A test that takes "something
// answers on this port" for its own server meets it sooner or later.
//   port_neighbour [threads] [longest-listen-ms]      defaults: 64, 100
// Runs until SIGTERM or SIGINT, then prints what it did on standard error: how many ports it
// bound, how many connections of others it accepted and dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};
std::atomic<long> bound{0};
std::atomic<long> bindsRefused{0};
std::atomic<long> foreignDropped{0};
std::atomic<long> ownDropped{0};

void onSignal(int) { stopping = true; }

struct PortRange {
    int low = 32768;
    int high = 60999;
};

PortRange ephemeralRange() {
    PortRange range;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    in >> range.low >> range.high;
    return range;
}

// The address of a loopback socket of the family on the port.
sockaddr_storage loopback(bool v6, int port, socklen_t& length) {
    sockaddr_storage storage{};
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in);
    }
    return storage;
}

int localPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// Closes an accepted connection with a reset: the peer learns at once, and no TIME_WAIT is
// left on the port (thousands of them would use up the ports the suite itself needs).
void drop(int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

// One listener: bound, listening for up to `listenFor`, every connection dropped.
void listenOnce(std::mt19937& random, const PortRange& range, std::chrono::milliseconds longest) {
    const bool v6 = random() % 4 == 0;
    const int port = random() % 2 == 0 ? 0 : range.low + static_cast<int>(random() % (range.high - range.low + 1));
    const int reuse = random() % 2 == 0 ? 1 : 0;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (v6) {
        const int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    socklen_t length = 0;
    sockaddr_storage address = loopback(v6, port, length);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) {
        ++bindsRefused;
        ::close(fd);
        return;
    }
    ++bound;
    // Now and then a connection of its own, from an ephemeral port.
    int own = -1;
    int ownPort = -1;
    if (random() % 4 == 0) {
        own = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_storage target = loopback(v6, localPort(fd), length);
        ::connect(own, reinterpret_cast<sockaddr*>(&target), length);
        ownPort = localPort(own);
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(1 + random() % static_cast<unsigned>(longest.count()));
    while (!stopping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        const int peerPort = peer.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        if (peerPort == ownPort) {
            ++ownDropped;
        } else {
            ++foreignDropped;
        }
        drop(accepted);
    }
    if (own >= 0) ::close(own);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 64;
    const int longestMs = argc > 2 ? std::atoi(argv[2]) : 100;
    if (threads < 1 || longestMs < 1) {
        std::fprintf(stderr, "usage: port_neighbour [threads] [longest-listen-ms]\n");
        return 2;
    }
    struct sigaction action{};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const PortRange range = ephemeralRange();
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            std::mt19937 random(static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(i));
            while (!stopping) listenOnce(random, range, std::chrono::milliseconds(longestMs));
        });
    }
    for (std::thread& worker : workers) worker.join();
    std::fprintf(stderr,
                 "port_neighbour: %ld ports bound (%ld binds refused), %ld connections of others "
                 "dropped, %ld of its own\n",
                 bound.load(), bindsRefused.load(), foreignDropped.load(), ownDropped.load());
    return 0;
}
