#include "tests/support/Process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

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

// The one thread that forks every child. The kernel sends a child its death signal
// (PR_SET_PDEATHSIG) when the thread that forked it ends, not only the process: a child forked
// on a test's helper thread would be killed as soon as that thread returned. This thread is
// never stopped, so a child's death signal comes when the test process ends.
class ForkThread {
public:
    static ForkThread& instance() {
        // Never destroyed: it must outlast every child, which the process's end ends too.
        static ForkThread* const thread = new ForkThread;
        return *thread;
    }

    // Runs `fork` on the thread; its result, or its exception rethrown here.
    pid_t run(const std::function<pid_t()>& fork) {
        std::lock_guard oneAtATime(callers_);
        std::unique_lock lock(mutex_);
        task_ = &fork;
        changed_.notify_all();
        changed_.wait(lock, [&] { return task_ == nullptr; });
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        return result_;
    }

private:
    ForkThread() { std::thread([this] { serve(); }).detach(); }

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return task_ != nullptr; });
            try {
                result_ = (*task_)();
            } catch (...) {
                failure_ = std::current_exception();
            }
            task_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex callers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<pid_t()>* task_ = nullptr;
    pid_t result_ = -1;
    std::exception_ptr failure_;
};

// Forks (on the fork thread) and execs; the child's stdout/stderr go to the given descriptors.
pid_t spawn(const ProcessOptions& invocation, int outFd, int errFd) {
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

    const pid_t parent = ::getpid();
    const pid_t pid = ForkThread::instance().run([&]() -> pid_t {
        const pid_t forked = ::fork();
        if (forked < 0) throw std::runtime_error("fork failed");
        if (forked == 0) {
            ::setpgid(0, 0);
            int devNull = ::open("/dev/null", O_RDONLY);
            ::dup2(devNull, 0);
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            // Status 125: the limits, the user or the death signal could not be set.
            for (const ResourceLimit& limit : invocation.limits) {
                const rlimit value{limit.soft, limit.hard};
                if (::setrlimit(static_cast<__rlimit_resource_t>(limit.resource), &value) != 0) _exit(125);
            }
            if (invocation.groupId && (::setgroups(0, nullptr) != 0 || ::setgid(*invocation.groupId) != 0)) _exit(125);
            if (invocation.userId && ::setuid(*invocation.userId) != 0) _exit(125);
            // Killed when the test process ends. Set after the user and group, whose change
            // clears it; it holds across exec (of a program that is not set-user-ID). A test
            // process that ended before this line is no longer the parent: then end at once.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(125);
            if (invocation.workingDirectory && ::chdir(invocation.workingDirectory->c_str()) != 0) _exit(126);
            ::execve(invocation.program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        return forked;
    });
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

bool ChildProcess::reaped() const {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = decodeStatus(status);
    return true;
}

bool ChildProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Whether it had ended is asked first: what it wrote before is all there is then.
        const bool ended = reaped();
        if (out().find(text) != std::string::npos) return true;
        if (ended || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

bool ChildProcess::running() { return !reaped(); }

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

}  // namespace kelm::test
