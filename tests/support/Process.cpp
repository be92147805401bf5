/*
 * Runs programs as child processes whose stdout and stderr go to temporary files, readable while
 * they run and after they end. Constructing a ChildProcess opens the files and forks; wait() polls
 * for the end and stores the decoded status in status_, which running(), signal() and the
 * destructor consult before the pid is used. runProcess() drives one such child to its end. The
 * rest supplies temporary directories, free ports and environments.
 */
#include "tests/support/Process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelm::test {
namespace {

// Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The pid separates test processes running at once, the counter the calls within one: with pid
// 4242 the first two names end in 4242-0 and 4242-1.
std::string uniqueName(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Forks and execs; the child's stdout/stderr go to the given descriptors.
pid_t spawn(const ProcessOptions& invocation, int outFd, int errFd) {
    // The vectors are built before fork(): if another thread held the heap lock at that moment, an
    // allocation in the child could hang. The char pointers refer into these strings, which must
    // not change until execve().
    std::vector<std::string> argvStrings;
    argvStrings.push_back(invocation.argv0.value_or(invocation.program));
    argvStrings.insert(argvStrings.end(), invocation.args.begin(), invocation.args.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = invocation.env;
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // Status 125: the limits or the user could not be set.
        for (const ResourceLimit& limit : invocation.limits) {
            const rlimit value{limit.soft, limit.hard};
            if (::setrlimit(static_cast<__rlimit_resource_t>(limit.resource), &value) != 0) _exit(125);
        }
        // Groups come first: after setuid() to an ordinary user the process may no longer change
        // them.
        if (invocation.groupId && (::setgroups(0, nullptr) != 0 || ::setgid(*invocation.groupId) != 0)) _exit(125);
        if (invocation.userId && ::setuid(*invocation.userId) != 0) _exit(125);
        if (invocation.workingDirectory && ::chdir(invocation.workingDirectory->c_str()) != 0) _exit(126);
        ::execve(invocation.program.c_str(), argv.data(), envp.data());
        // Reached when execve() fails. _exit() keeps the child from running the parent's exit
        // handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    return pid;
}

int openCapture(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    return fd;
}

}  // namespace

std::vector<std::string> testEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env = extra;
    env.emplace_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    env.emplace_back("TZ=UTC");
    // The child gets env as its whole environment, so the test process's sanitizer settings have
    // to be copied into it.
    if (const char* options = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + options);
    if (const char* options = std::getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + options);
    if (const char* options = std::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + options);
    return env;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ProcessResult runProcess(const ProcessOptions& invocation, std::chrono::milliseconds timeout) {
    ChildProcess child(invocation);
    ProcessResult result;
    auto status = child.wait(timeout);
    // A child killed here normally reports 137; -1 is left for one that has not been reaped 5
    // seconds after the kill.
    if (!status) {
        child.signal(SIGKILL);
        status = child.wait(std::chrono::seconds(5));
    }
    result.exitStatus = status.value_or(-1);
    result.out = child.out();
    result.err = child.err();
    return result;
}

ChildProcess::ChildProcess(const ProcessOptions& invocation) {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string stem = uniqueName("kelm-child-");
    outPath_ = (dir / (stem + ".out")).string();
    errPath_ = (dir / (stem + ".err")).string();
    int outFd = openCapture(outPath_);
    int errFd = openCapture(errPath_);
    pid_ = spawn(invocation, outFd, errFd);
    ::close(outFd);
    ::close(errFd);
}

ChildProcess::~ChildProcess() {
    // running() reaps a child that has ended, so a pid already free for reuse is not signalled.
    // The negative pid reaches the process group made by setpgid(); the plain one covers a child
    // that has not got that far.
    if (running()) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
    std::error_code ignored;
    std::filesystem::remove(outPath_, ignored);
    std::filesystem::remove(errPath_, ignored);
}

std::string ChildProcess::out() const { return readFile(outPath_); }
std::string ChildProcess::err() const { return readFile(errPath_); }

bool ChildProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        if (status_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look finds text written during the final sleep, and gives a zero timeout its single
    // check.
    return out().find(text) != std::string::npos;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // waitpid() can collect a status just once, so later calls answer from status_.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = decodeStatus(status);
            return status_;
        }
        // Tested after waitpid(), so a zero timeout still polls once, which running() relies on.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ChildProcess::running() {
    if (status_) return false;
    return !wait(std::chrono::milliseconds(0)).has_value();
}

void ChildProcess::signal(int signo) const {
    // Once the child is reaped, its pid may belong to another process.
    if (!status_) ::kill(pid_, signo);
}

TempDir::TempDir() {
    auto dir = std::filesystem::temp_directory_path() / uniqueName("kelm-test-");
    std::filesystem::create_directories(dir);
    path_ = dir.string();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Gives the owner access back in case a test removed it from the directory; without it the
    // contents could not be deleted.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    std::filesystem::path full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    return full.string();
}

int freeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname() then tells which. Closing the socket frees
    // the port again, so callers must expect that a later bind can fail.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a free port");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace kelm::test
