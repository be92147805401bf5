#include "tests/support/KelmServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelm::test {

bool waitForPort(int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool connected =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

KelmServer::KelmServer(KelmServerOptions options) {
    const int redisPort = options.redisPort != 0 ? options.redisPort : freeTcpPort();
    // A port free a moment ago can be taken meanwhile, e.g. as the local port of some client
    // socket: then the server exits at once and another port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeTcpPort();
        ProcessOptions invocation;
        invocation.program = KELM_API_BINARY;
        invocation.args = {"--host", "127.0.0.1", "--port", std::to_string(port_), "--redis-port",
                     std::to_string(redisPort), "--web-root", options.webRoot};
        invocation.args.insert(invocation.args.end(), options.args.begin(), options.args.end());
        // Bind mounts in a mount namespace of the server's own (root only): unshare runs the
        // shell in the new namespace, which mounts each source over its target and then
        // becomes the server.
        std::vector<std::pair<std::string, std::string>> binds;
        if (options.ownTree) binds.emplace_back(*options.ownTree, options.webRoot);
        if (options.machineIdFile) binds.emplace_back(*options.machineIdFile, "/etc/machine-id");
        if (!binds.empty()) {
            std::string script;
            std::vector<std::string> wrapped = {"--mount", "--propagation", "private", "/bin/sh",
                                                "-c", "", "sh"};
            for (const auto& [source, target] : binds) {
                const std::size_t at = wrapped.size() - 6;  // "$1" is the first after "sh"
                script += "mount --bind \"$" + std::to_string(at) + "\" \"$" +
                          std::to_string(at + 1) + "\" && ";
                wrapped.push_back(source);
                wrapped.push_back(target);
            }
            wrapped[5] = script + "shift " + std::to_string(2 * binds.size()) + " && exec \"$@\"";
            wrapped.push_back(invocation.program);
            wrapped.insert(wrapped.end(), invocation.args.begin(), invocation.args.end());
            invocation.program = "/usr/bin/unshare";
            invocation.args = std::move(wrapped);
        }
        invocation.env = testEnvironment(options.env);
        process_ = std::make_unique<ChildProcess>(invocation);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (process_->running() && std::chrono::steady_clock::now() < deadline) {
            if (waitForPort(port_, std::chrono::milliseconds(50))) return;
        }
        if (process_->running() || process_->err().find("Address already in use") == std::string::npos) break;
    }
    throw std::runtime_error("kelm-api did not start listening; stdout:\n" + process_->out() +
                             "\nstderr:\n" + process_->err());
}

}  // namespace kelm::test
