// The worker pool with real threads: how many start, their names, and that they share the job
// channel and outlive failed jobs. The threads are never stopped; each test gives them a
// channel of their own, idle once the test is over.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/Config/JobRegistry.hpp"
#include "kelm-api/Worker/Worker.hpp"
#include "lib/kelm/Lib/BlockRanges.hpp"
#include "platform/redis/Pool.hpp"
#include "tests/support/Process.hpp"
#include "tests/support/RedisServer.hpp"
#include "tests/worker_fixture.hpp"

namespace kelm::server {
namespace {

using namespace std::chrono_literals;
using Lines = CapturedLog::Lines;

std::size_t countOf(const Lines& lines, const std::function<bool(const std::string&)>& match) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), match));
}

// Linux lists one directory per live thread of the process under /proc/self/task; the name check
// drops "." and "..". Workers left waiting by earlier tests are counted too, so callers compare
// against a count taken just before the start.
std::size_t threadCount() {
    std::size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
    return count;
}

// GoogleTest builds a new fixture for each test, so every test begins with its own Redis server,
// directory and empty log.
class WorkerPoolTest : public ::testing::Test {
protected:
    KelmRuntimeConfig runtimeWith(std::int64_t workers) {
        return workerRuntime(redis.port(), workers, log);
    }

    // The size is taken from the caller and not read from disk, which lets a test queue a path
    // that does not exist. With blocks of 7 bytes, a size of 20 gives 3 blocks (7, 7, 6) and 10
    // gives 2 (7, 3).
    static void queue(const KelmRuntimeConfig& runtime, const std::string& path,
                      std::int64_t fileSize) {
        FillBlockParam param{path, 7, fileSize, blockRanges(fileSize, 7)};
        runtime.jobChan->write(queuedJob(runtime, param));
    }

    // The 7 must match the block size used in queue(), since it is part of the key.
    std::string status(const std::string& path) {
        return std::string(redis.client().command({"GET", fileStatusKey(path, 7)}).str());
    }

    test::RedisServer redis;
    test::TempDir dir;
    std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
};

TEST_F(WorkerPoolTest, NoWorkerForACountBelowOneAndAWarnLineSaysSo) {
    for (const std::int64_t count : {std::int64_t{0}, std::int64_t{-3}}) {
        SCOPED_TRACE(count);
        // Both rounds write to the same log, so the second must skip the lines of the first.
        const std::size_t linesBefore = log->lines().size();
        const KelmRuntimeConfig runtime = runtimeWith(count);
        // A job is waiting before the start, so a worker started by mistake would have something
        // to take.
        queue(runtime, dir.write("a.bin", "abc"), 3);
        const std::size_t threadsBefore = threadCount();

        startFileWorkers(runtime);

        const Lines lines = log->lines();
        EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
                  (Lines{"I creating " + std::to_string(count) + " file worker(s)",
                         "W no file worker runs: files are queued but never hashed, and their "
                         "blocks stay \"pending\""}));
        EXPECT_EQ(threadCount(), threadsBefore);
        EXPECT_EQ(runtime.jobChan->size(), 1u);
    }
}

TEST_F(WorkerPoolTest, WorkersAreNumberedAndShareTheChannel) {
    const KelmRuntimeConfig runtime = runtimeWith(3);
    const std::size_t threadsBefore = threadCount();

    startFileWorkers(runtime);

    EXPECT_EQ(threadCount(), threadsBefore + 3);
    EXPECT_EQ(log->lines().front(), "I creating 3 file worker(s)");
    for (int i = 1; i <= 3; ++i) {
        // Each thread logs this in its own time, so the test has to wait for the line.
        EXPECT_TRUE(log->waitFor("I fileWorker-" + std::to_string(i) + " is waiting for jobs..."));
    }

    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        paths.push_back(dir.write("f" + std::to_string(i) + ".bin", std::string(20, 'x')));
        queue(runtime, paths.back(), 20);
    }
    // The worker number is left open because any of the three may take a given job. The path is
    // captured by value, as the returned lambda outlives this call.
    auto doneFor = [](const std::string& path) {
        return [path](const std::string& line) {
            return line.starts_with("I fileWorker-") &&
                   line.ends_with(" done for " + path + ", <1.0 MiB, 3 blocks");
        };
    };
    // Exactly one done line per path shows that no job was handled twice. A worker logs that it is
    // waiting once at the start and again after each job, so 3 + 6 = 9 such lines mean all of them
    // are idle again.
    EXPECT_TRUE(log->waitUntil([&](const Lines& lines) {
        return std::ranges::all_of(paths, [&](const std::string& path) {
                   return countOf(lines, doneFor(path)) == 1;
               }) &&
               countOf(lines, [](const std::string& line) {
                   return line.ends_with(" is waiting for jobs...");
               }) == 3 + paths.size();
    })) << ::testing::PrintToString(log->lines());
    for (const auto& path : paths) EXPECT_EQ(status(path), "done");
    EXPECT_EQ(runtime.jobChan->size(), 0u);
}

TEST_F(WorkerPoolTest, AWorkerOutlivesItsFailedJobs) {
    const KelmRuntimeConfig runtime = runtimeWith(1);
    startFileWorkers(runtime);
    const std::string gone = dir.path() + "/gone.bin";
    const std::string fifo = dir.path() + "/fifo";
    // A plain blocking open of a FIFO for reading hangs until a writer appears, and none ever does
    // here. A worker stuck on it would never reach the good file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string good = dir.write("good.bin", "0123456789");
    // The two bad jobs go in ahead of the good one, and there is a single worker, so the good
    // file's done line shows that the same thread survived both failures.
    queue(runtime, gone, 10);
    queue(runtime, fifo, 10);
    queue(runtime, good, 10);

    EXPECT_TRUE(log->waitFor("I fileWorker-1 done for " + good + ", <1.0 MiB, 2 blocks"));
    const Lines lines = log->lines();
    for (const auto& path : {gone, fifo}) {
        // One error line per path also shows that a failed job is not tried again before the good
        // one finishes.
        EXPECT_EQ(countOf(lines, [&](const std::string& line) {
                      return line.starts_with("E fileWorker-1 failed on " + path + ": ");
                  }),
                  1u);
        EXPECT_EQ(status(path), "error");
    }
    EXPECT_EQ(status(good), "done");
}

}  // namespace
}  // namespace kelm::server
