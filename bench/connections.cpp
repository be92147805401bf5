// Measures what an idle keep-alive connection costs the server. Reads the server's resident
// memory once after a warm-up request, then opens COUNT connections, makes one request on each
// and holds them all open and idle; reads the resident memory again, then makes a second
// request on every connection and counts the answers.
// Usage: connections PORT COUNT SERVER_PID PATH
// Prints: COUNT FIRST_OK SECOND_OK RSS_BEFORE_KIB RSS_IDLE_KIB
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

// One GET on the connection; true when a whole 200 answer came back.
bool request(int fd, const std::string& path) {
    const std::string text = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        return false;
    }
    std::string reply;
    char buffer[4096];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        reply.append(buffer, static_cast<std::size_t>(n));
        auto end = reply.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto lengthAt = reply.find("Content-Length: ");
        const std::size_t length =
            lengthAt == std::string::npos ? 0 : std::stoul(reply.substr(lengthAt + 16));
        if (reply.size() >= end + 4 + length) return reply.starts_with("HTTP/1.1 200");
    }
}

long rssKib(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: connections PORT COUNT SERVER_PID PATH\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const std::string pid = argv[3];
    const std::string path = argv[4];

    // Whatever the server sets up on its first request is not a cost of the connections.
    const int warmUp = connectTo(port);
    if (!request(warmUp, path)) std::fprintf(stderr, "the warm-up request failed\n");
    ::close(warmUp);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = rssKib(pid);

    std::vector<int> fds;
    int firstOk = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(port);
        if (request(fd, path)) ++firstOk;
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long idle = rssKib(pid);
    int secondOk = 0;
    for (int fd : fds) secondOk += request(fd, path) ? 1 : 0;
    for (int fd : fds) ::close(fd);
    std::printf("%d %d %d %ld %ld\n", count, firstOk, secondOk, before, idle);
    return 0;
}
