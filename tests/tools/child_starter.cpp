// child_starter: a test process that dies with a child running, for the test of the test
// support (tests/support_fixtures_test.cpp). Starts the program given as its arguments as a
// ChildProcess on a thread of its own that ends at once, prints the child's pid and, 200 ms
// later, whether the child still runs ("running" or "ended"), and then kills itself with
// SIGKILL, so that no destructor runs.
//   child_starter <program> [arguments...]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "tests/support/Process.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: child_starter <program> [arguments...]\n");
        return 2;
    }
    kelm::test::ProcessOptions invocation;
    invocation.program = argv[1];
    invocation.args.assign(argv + 2, argv + argc);
    invocation.env = kelm::test::testEnvironment();
    std::unique_ptr<kelm::test::ChildProcess> child;
    std::thread starter([&] { child = std::make_unique<kelm::test::ChildProcess>(invocation); });
    starter.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("%d %s\n", static_cast<int>(child->pid()), child->running() ? "running" : "ended");
    std::fflush(stdout);
    ::raise(SIGKILL);
    return 1;
}
