#include "tests/support/KelmServer.hpp"

#include <charconv>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelm::test {
namespace {

constexpr std::string_view announcement = "  I  listening on ";

}  // namespace

std::optional<int> announcedPort(std::string_view log) {
    const std::size_t at = log.find(announcement);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t begin = at + announcement.size();
    const std::size_t end = log.find('\n', begin);
    if (end == std::string_view::npos) return std::nullopt;  // the line is not complete yet
    std::string_view first = log.substr(begin, end - begin);
    first = first.substr(0, first.find(", "));
    const std::size_t colon = first.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    int port = 0;
    const std::string_view digits = first.substr(colon + 1);
    const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || rest != digits.data() + digits.size() || port <= 0) return std::nullopt;
    return port;
}

std::optional<int> waitForAnnouncedPort(const ChildProcess& child, std::chrono::milliseconds timeout) {
    if (!child.waitForOut(std::string(announcement), timeout)) return std::nullopt;
    // The rest of the line follows at once; the child may end meanwhile, but not unwritten.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (auto port = announcedPort(child.out())) return port;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

KelmServer::KelmServer(KelmServerOptions options, std::chrono::milliseconds startTimeout) {
    int redisPort = options.redisPort;
    if (redisPort == 0) redisPort = redisHold_.emplace().port();
    ProcessOptions invocation;
    invocation.program = KELM_API_BINARY;
    invocation.args = {"--host", "127.0.0.1", "--port", "0", "--redis-port", std::to_string(redisPort),
                       "--web-root", options.webRoot};
    invocation.args.insert(invocation.args.end(), options.args.begin(), options.args.end());
    // Bind mounts in a mount namespace of the server's own (root only): unshare runs the shell
    // in the new namespace, which mounts each source over its target and then becomes the
    // server (one process all along, so that the server is the child that dies with the test).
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
    invocation.limits = options.limits;
    invocation.userId = options.userId;
    invocation.groupId = options.groupId;
    process_ = std::make_unique<ChildProcess>(invocation);
    const std::optional<int> port = waitForAnnouncedPort(*process_, startTimeout);
    if (!port) {
        throw std::runtime_error("kelm-api did not announce its address; stdout:\n" + process_->out() +
                                 "\nstderr:\n" + process_->err());
    }
    port_ = *port;
}

}  // namespace kelm::test
