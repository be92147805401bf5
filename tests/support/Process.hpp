// Test support: running programs (the real kelm-api binary, redis-server) as child processes
// with a chosen argv[0], arguments, environment and working directory, capturing their output.
// Every child dies with the test process: it is killed (SIGKILL) when the test process ends in
// any way, a crash or a kill included, besides by its owner's destructor. For that the children
// are forked on one thread that lasts as long as the process (the kernel's death signal follows
// the thread that forked a child), so a child may be started on any thread and outlive it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelm::test {

// A resource limit set in the child before it runs the program (setrlimit).
struct ResourceLimit {
    int resource = 0;  // RLIMIT_NOFILE, RLIMIT_NPROC, ...
    rlim_t soft = 0;
    rlim_t hard = 0;
};

struct ProcessOptions {
    std::string program;                 // path of the executable
    std::vector<std::string> args;       // without argv[0]
    std::optional<std::string> argv0;    // default: program
    std::vector<std::string> env;        // "NAME=value" entries; the whole environment
    std::optional<std::string> workingDirectory;
    std::vector<ResourceLimit> limits;   // default: the limits of the test process
    // Run the program as this user and group (no supplementary groups); the test process must
    // be root. The output files are opened before the switch, the working directory after it.
    std::optional<uid_t> userId;
    std::optional<gid_t> groupId;
};

// A minimal environment for the child: PATH and TZ=UTC, plus the given entries (in order,
// before the defaults, so a test can set the same name twice and see the first win).
std::vector<std::string> testEnvironment(const std::vector<std::string>& extra = {});

struct ProcessResult {
    int exitStatus = -1;   // the exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs the program to its end with standard input from /dev/null; kills it after `timeout`.
ProcessResult runProcess(const ProcessOptions& invocation,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A child that keeps running while the test talks to it; killed (SIGKILL) when destroyed.
// Its standard output and error go to files that can be read at any time. Used by one thread
// at a time.
class ChildProcess {
public:
    explicit ChildProcess(const ProcessOptions& invocation);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

    // Waits until standard output holds `text` (true); false as soon as the child has ended
    // without writing it (its exit status kept for wait()), or when the time is up.
    bool waitForOut(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the child ends; its exit status (or 128 + signal), nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();
    void signal(int signo) const;

private:
    // Reaps the child if it has ended, without waiting: true then.
    bool reaped() const;

    pid_t pid_ = -1;
    mutable std::optional<int> status_;
    std::string outPath_;
    std::string errPath_;
};

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes a file below the directory (parents created) and returns its path.
    std::string write(const std::string& relative, const std::string& content) const;

private:
    std::string path_;
};

std::string readFile(const std::string& path);

}  // namespace kelm::test
