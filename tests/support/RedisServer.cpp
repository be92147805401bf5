#include "tests/support/RedisServer.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/redis/PrintReply.hpp"

namespace kelm::test {
namespace {

using namespace std::chrono_literals;

constexpr auto readyTimeout = 10s;
constexpr int portAttempts = 5;
// How long a start on the fixture's own port waits out another program that bound it.
constexpr auto relaunchTimeout = 10s;
// Where save() writes the snapshot that a start loads.
constexpr std::string_view snapshotFile = "dump.rdb";

redis::PoolSettings clientSettings() {
    redis::PoolSettings settings;
    settings.connectTimeout = 5s;
    settings.commandTimeout = 10s;
    return settings;
}

bool portTaken(const std::string& log) { return log.find("Address already in use") != std::string::npos; }

// The inodes of the sockets that listen on the loopback port (in this network namespace).
std::set<std::string> listeningSockets(int port) {
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    char local[32];
    std::snprintf(local, sizeof local, "%08X:%04X", 0x0100007Fu, static_cast<unsigned>(port));
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (address == local && state == "0A") inodes.insert(inode);
    }
    return inodes;
}

// Whether the process has a socket listening on the loopback port among its descriptors.
bool listensOn(pid_t pid, int port) {
    const std::set<std::string> inodes = listeningSockets(port);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
    }
    return false;
}

// Whether the server that answers on the port is the child: by INFO's process_id, or, where
// INFO is refused, by the child's own listening socket. Another program may have bound the
// port (a socket that sets SO_REUSEADDR can bind it beside the hold while nothing listens).
bool answeredByChild(redis::Pool& probe, pid_t pid, int port) {
    const redis::Reply info = probe.command({"INFO", "server"});
    if (info.kind() == redis::ReplyKind::Bulk) {
        return info.str().find("process_id:" + std::to_string(pid) + "\r\n") != std::string_view::npos;
    }
    return listensOn(pid, port);
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> extraArgs) : extraArgs_(std::move(extraArgs)) {
    for (int attempt = 0; attempt < portAttempts; ++attempt) {
        // Another program that names the port and sets SO_REUSEADDR may still bind it before
        // the server does: then another port is held.
        port_ = hold_.emplace(PortHold::besideServer).port();
        if (launch()) {
            client_ = std::make_unique<redis::Pool>(redis::Endpoint{"127.0.0.1", port_}, clientSettings());
            return;
        }
    }
    throw std::runtime_error("redis-server found no free port:\n" + lastLog_);
}

RedisServer::RedisServer(std::vector<std::string> extraArgs, int port)
    : extraArgs_(std::move(extraArgs)), port_(port) {
    if (!launch()) throw std::runtime_error("redis-server cannot listen on port " + std::to_string(port) + ":\n" + lastLog_);
    client_ = std::make_unique<redis::Pool>(redis::Endpoint{"127.0.0.1", port_}, clientSettings());
}

RedisServer::~RedisServer() {
    // The pool goes first, before the server it talks to is killed.
    client_.reset();
    if (process_) stop();
}

std::string RedisServer::command(std::initializer_list<std::string_view> argv) {
    return redis::printReply(client().command(argv).view());
}

void RedisServer::stop() {
    if (!process_) return;
    process_->signal(SIGKILL);
    process_->wait(10s);
    lastLog_ = process_->out() + process_->err();
    process_.reset();
    // Until it starts again, nothing listens on the port, and no other program may bind it.
    if (hold_) hold_->shareWithServer(false);
}

void RedisServer::pause() {
    if (process_) process_->signal(SIGSTOP);
}

void RedisServer::resume() {
    if (process_) process_->signal(SIGCONT);
}

void RedisServer::start() {
    if (process_) return;
    std::filesystem::remove(std::filesystem::path(dir_.path()) / snapshotFile);
    relaunch();
}

void RedisServer::save() {
    const std::string reply = command({"SAVE"});
    if (reply != "Status \"OK\"") throw std::runtime_error("redis SAVE failed: " + reply);
}

void RedisServer::restartFromSnapshot() {
    stop();
    relaunch();
}

void RedisServer::relaunch() {
    const auto deadline = std::chrono::steady_clock::now() + relaunchTimeout;
    while (!launch()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("redis-server cannot listen on port " + std::to_string(port_) +
                                     " again:\n" + lastLog_);
        }
        std::this_thread::sleep_for(100ms);
    }
}

std::string RedisServer::log() const {
    return process_ ? process_->out() + process_->err() : lastLog_;
}

bool RedisServer::launch() {
    ProcessOptions invocation;
    invocation.program = KELM_REDIS_SERVER;
    invocation.args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--dir", dir_.path(),
                       "--dbfilename", std::string(snapshotFile)};
    invocation.args.insert(invocation.args.end(), extraArgs_.begin(), extraArgs_.end());
    invocation.env = testEnvironment();
    invocation.workingDirectory = dir_.path();
    if (hold_) hold_->shareWithServer(true);
    auto process = std::make_unique<ChildProcess>(invocation);

    redis::PoolSettings probeSettings;
    probeSettings.maxConnections = 1;
    probeSettings.connectTimeout = 500ms;
    probeSettings.commandTimeout = 500ms;
    redis::Pool probe(redis::Endpoint{"127.0.0.1", port_}, probeSettings);

    bool taken = false;
    const auto deadline = std::chrono::steady_clock::now() + readyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process->running()) break;
        try {
            probe.command({"PING"});
            if (!answeredByChild(probe, process->pid(), port_)) {
                taken = true;
                break;
            }
            process_ = std::move(process);
            return true;
        } catch (const redis::RedisTransportError&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    process->signal(SIGKILL);
    process->wait(10s);
    lastLog_ = process->out() + process->err();
    if (taken || portTaken(lastLog_)) return false;
    throw std::runtime_error("redis-server did not answer PING on port " + std::to_string(port_) + ":\n" +
                             lastLog_);
}

}  // namespace kelm::test
