// One file job against a real redis-server: hashing, skipping stored blocks, error replies,
// and the failures a job survives (vanished file, FIFO, broken or stopped Redis, a file that
// shrank, a job superseded while it runs).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/DB/JobFence.hpp"
#include "kelm-api/Worker/BlockReader.hpp"
#include "kelm-api/Worker/FillBlocks.hpp"
#include "kelm-api/Config/JobRegistry.hpp"
#include "kelm-api/Worker/RedisBackoff.hpp"
#include "kelm-api/Worker/Worker.hpp"
#include "lib/kelm/Lib/BlockRanges.hpp"
#include "platform/redis/Pool.hpp"
#include "tests/support/HoldingRedisProxy.hpp"
#include "tests/support/Process.hpp"
#include "tests/support/ReferenceSha1.hpp"
#include "tests/support/RedisServer.hpp"
#include "tests/worker_fixture.hpp"

namespace kelm::server {
namespace {

using namespace std::chrono_literals;

std::string patternBytes(std::size_t size, std::uint32_t seed = 2463534242u) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        byte = static_cast<char>(seed & 0xff);
    }
    return bytes;
}

class WorkerJobTest : public ::testing::Test {
protected:
    // Every line reaches the log as it is logged (a one-byte buffer), so a hook can act
    // between two steps of a job.
    WorkerJobTest() : runtime(workerRuntime(redis.port(), 1, log, 1)) {}

    ~WorkerJobTest() override { log->setHook({}); }

    // The way the handler queues a file: status "working", then a job of a new generation under
    // `tag` (by default the record line of the file's content as it is now), noted in the
    // registry of `queuing` (by default the test's runtime).
    QueuedJob queue(const std::string& path, std::int64_t blockSize, std::int64_t fileSize,
                    std::optional<std::string> tag = std::nullopt,
                    const KelmRuntimeConfig* queuing = nullptr) {
        FillBlockParam param{path, blockSize, fileSize, blockRanges(fileSize, blockSize)};
        command({"SET", fileStatusKeyOfJob(param), "working"});
        return queuedJob(queuing ? *queuing : runtime, param, std::move(tag));
    }

    // Another job of the file queued meanwhile, on another server: this one is stale.
    void supersede(const FillBlockParam& param) {
        ASSERT_TRUE(newJobGeneration(runtime, fileStatusKeyOfJob(param), LeaseRule::always));
    }

    void run(const QueuedJob& job) { runFileJob(worker, runtime, job); }

    redis::Reply command(std::initializer_list<std::string_view> argv) {
        return redis.client().command(argv);
    }

    std::string status(const FillBlockParam& param) {
        return std::string(command({"GET", fileStatusKeyOfJob(param)}).str());
    }

    std::map<std::string, std::string> digests(const FillBlockParam& param) {
        const redis::Reply reply = command({"HGETALL", blockHashKeyOfJob(param)});
        std::map<std::string, std::string> fields;
        for (std::size_t i = 0; i + 1 < reply.size(); i += 2) {
            if (reply.at(i).str() == "content") continue;
            fields.emplace(reply.at(i).str(), reply.at(i + 1).str());
        }
        return fields;
    }

    std::optional<std::string> record(const FillBlockParam& param) {
        const redis::Reply reply = command({"HGET", blockHashKeyOfJob(param), "content"});
        if (reply.kind() == redis::ReplyKind::Nil) return std::nullopt;
        return std::string(reply.str());
    }

    // The digest of every block of the job computed from `content` on its own.
    std::map<std::string, std::string> expectedDigests(const FillBlockParam& param,
                                                       const std::string& content) {
        std::map<std::string, std::string> fields;
        for (const BlockRange& block : param.blockList) {
            fields.emplace(std::to_string(block.index),
                           test::referenceSha1(content.substr(static_cast<std::size_t>(block.firstByte),
                                                 static_cast<std::size_t>(block.lastByte -
                                                                          block.firstByte + 1))));
        }
        return fields;
    }

    long long calls(std::string_view name) {
        const std::string info(command({"INFO", "commandstats"}).str());
        const std::string tag = "cmdstat_" + std::string(name) + ":calls=";
        const auto at = info.find(tag);
        return at == std::string::npos ? 0 : std::stoll(info.substr(at + tag.size()));
    }

    std::string hsetOk(const FillBlockParam& param, std::int64_t index) {
        return "D redis hset " + blockHashKeyOfJob(param) + " " + std::to_string(index) + " ok";
    }

    test::RedisServer redis;
    test::TempDir dir;
    std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
    KelmRuntimeConfig runtime;
    FileWorkerState worker{"fileWorker-1", RedisBackoff{}};
};

TEST(JobStatusTest, DoneOnlyWhenEveryBlockIsGood) {
    EXPECT_EQ(jobStatus({}), FileStatusDone);
    EXPECT_EQ(jobStatus({true, true, true}), FileStatusDone);
    EXPECT_EQ(jobStatus({false}), FileStatusError);
    EXPECT_EQ(jobStatus({true, false, true}), FileStatusError);
}

TEST_F(WorkerJobTest, HashesEveryBlockAndLogsTheRoad) {
    // Keys and paths are bytes: blanks, quotes, control and non-UTF-8 bytes go through as such;
    // the log shows the control bytes escaped, and the key's bytes that are not UTF-8 as U+FFFD.
    struct Case {
        std::string name;
        std::string logged;     // the name as a log line shows it
        std::string loggedKey;  // the name as the block-digest key in a log line shows it
    };
    const std::vector<Case> cases = {
        {"with space \"and quote\".bin", "with space \"and quote\".bin",
         "with space \"and quote\".bin"},
        {"bytes \x01\xff\t.bin", "bytes \\x01\xff\\t.bin", "bytes \\x01\xef\xbf\xbd\\t.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        const std::string content = patternBytes(50);
        const std::string path = dir.write(c.name, content);
        const QueuedJob job = queue(path, 7, 50);

        run(job);

        EXPECT_EQ(digests(job.param), expectedDigests(job.param, content));
        EXPECT_EQ(status(job.param), "done");
        const std::string logged = dir.path() + "/" + c.logged;
        std::vector<std::string> expected{"I fileWorker-1 working on " + logged};
        for (std::int64_t i = 0; i < 8; ++i) {
            expected.push_back("D redis hset " + dir.path() + "/" + c.loggedKey + "_7 " +
                               std::to_string(i) + " ok");
        }
        expected.push_back("D Set file status to done for " + logged);
        expected.push_back("I fileWorker-1 done for " + logged + ", <1.0 MiB, 8 blocks");
        EXPECT_EQ(log->lines(), expected);
        EXPECT_EQ(runtime.jobs->trackedFiles(), 0u);
    }
}

TEST_F(WorkerJobTest, HashesALargerFileInStreamedBlocks) {
    const std::int64_t size = 1048576 + 12345;
    const std::string content = patternBytes(static_cast<std::size_t>(size), 7);
    const std::string path = dir.write("large.bin", content);
    const QueuedJob job = queue(path, 65536, size);

    run(job);

    ASSERT_EQ(job.param.blockList.size(), 17u);
    EXPECT_EQ(digests(job.param), expectedDigests(job.param, content));
    EXPECT_EQ(status(job.param), "done");
    EXPECT_EQ(log->lines().back(), "I fileWorker-1 done for " + path + ", 1.0 MiB, 17 blocks");
}

// A large file's stored digests are kept only under the record of the job's own content, and
// only values that are digests: everything else is hashed over.
TEST_F(WorkerJobTest, SkipsOnlyDigestsStoredForItsOwnContent) {
    const std::string content = patternBytes(28);
    const std::string path = dir.write("a.bin", content);
    const std::string kept(40, 'e');  // a digest, taken as it is without reading the block
    struct Case {
        std::string name;
        std::optional<std::string> record;
        std::vector<std::string> skipped;
    };
    const Case cases[] = {
        {"its own content's record", largeFileTag, {"0"}},
        {"with another host's line too", largeFileTag + "\nid other 1 2 3 4 5", {"0"}},
        {"another content's record", "id test 1 2 3 4 6", {}},
        {"a small file's record", "sha1 " + std::string(40, '1'), {}},
        {"no record", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        command({"FLUSHALL"});
        log->clear();
        const QueuedJob job = queue(path, 7, 28, largeFileTag);
        const std::string key = blockHashKeyOfJob(job.param);
        command({"HSET", key, "0", kept, "2", "not a digest", "3", ""});
        if (c.record) command({"HSET", key, "content", *c.record});

        run(job);

        auto expected = expectedDigests(job.param, content);
        std::vector<std::string> lines{"I fileWorker-1 working on " + path};
        for (std::int64_t i = 0; i < 4; ++i) {
            const std::string field = std::to_string(i);
            if (std::find(c.skipped.begin(), c.skipped.end(), field) != c.skipped.end()) {
                expected[field] = kept;
                lines.push_back("D skip calculated block " + field);
            } else {
                lines.push_back(hsetOk(job.param, i));
            }
        }
        lines.push_back("D Set file status to done for " + path);
        lines.push_back("I fileWorker-1 done for " + path + ", <1.0 MiB, 4 blocks");
        EXPECT_EQ(digests(job.param), expected);
        EXPECT_EQ(log->lines(), lines);
        EXPECT_EQ(status(job.param), "done");
        EXPECT_EQ(record(job.param), c.skipped.empty() ? largeFileTag : *c.record);
    }
}

// A file under 100 MiB is hashed whole whatever its hash holds: a digest stored under its own
// record may be of bytes that a job read while the file held other content (it was killed
// before it could tell), so one that differs is overwritten, and equal ones are left as they are.
TEST_F(WorkerJobTest, HashesEveryBlockOfASmallFileAndMendsTheDigestsThatDiffer) {
    const std::string content = patternBytes(28);
    const std::string path = dir.write("a.bin", content);
    const QueuedJob job = queue(path, 7, 28);
    const std::string key = blockHashKeyOfJob(job.param);
    auto expected = expectedDigests(job.param, content);
    struct Case {
        std::string name;
        std::optional<std::string> record;
    };
    const Case cases[] = {
        {"its own content's record", job.tag},
        {"another content's record", "sha1 " + std::string(40, '1')},
        {"no record", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        command({"DEL", key});
        log->clear();
        const QueuedJob again = queue(path, 7, 28);
        command({"HSET", key, "0", expected["0"], "1", std::string(40, 'e'), "2", "not a digest"});
        if (c.record) command({"HSET", key, "content", *c.record});

        run(again);

        // Under its own record the equal digest of block 0 stays and is not written again.
        const bool own = c.record == job.tag;
        std::vector<std::string> lines{"I fileWorker-1 working on " + path};
        for (std::int64_t i = own ? 1 : 0; i < 4; ++i) lines.push_back(hsetOk(job.param, i));
        lines.push_back("D Set file status to done for " + path);
        lines.push_back("I fileWorker-1 done for " + path + ", <1.0 MiB, 4 blocks");
        EXPECT_EQ(log->lines(), lines);
        EXPECT_EQ(digests(job.param), expected);
        EXPECT_EQ(record(job.param), job.tag);
        EXPECT_EQ(status(job.param), "done");
    }
}

// A job whose bytes are not the content its request saw, although the file's identity never
// changed (a write through a shared mapping into a page dirty already changes no time of the
// file; a file system with coarse times shows none within one tick): the job takes back every
// digest of the hash, sets no status, and gives its lease back, so that the next request queues
// the file as it is then.
TEST_F(WorkerJobTest, ASmallFileJobTakesBackItsDigestsWhenItsBytesAreNotItsRecordsContent) {
    const std::string seen = patternBytes(28, 1), read = patternBytes(28, 2);
    const std::string path = dir.write("a.bin", read);
    const std::string tagOfSeen = smallFileTag(test::referenceSha1(seen));
    struct Case {
        std::string name;
        bool storedBefore;  // digests of the seen content under its record, from an earlier job
    };
    const Case cases[] = {{"nothing stored before", false}, {"the seen content's digests stored", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        command({"FLUSHALL"});
        log->clear();
        const QueuedJob job = queue(path, 7, 28, tagOfSeen);
        const FillBlockParam& param = job.param;
        const std::string key = blockHashKeyOfJob(param);
        if (c.storedBefore) {
            for (const auto& [field, digest] : expectedDigests(param, seen)) {
                command({"HSET", key, field, digest});
            }
            command({"HSET", key, "content", tagOfSeen});
        }

        run(job);

        EXPECT_EQ(command({"EXISTS", key}).integer(), 0);
        EXPECT_EQ(command({"EXISTS", jobLeaseKey(fileStatusKeyOfJob(param))}).integer(), 0);
        EXPECT_EQ(status(param), "working");
        EXPECT_EQ(log->lines().back(), "I fileWorker-1 found " + path +
                                           " changed since it was queued, leaving it to the next "
                                           "request");
        EXPECT_EQ(runtime.jobs->trackedFiles(), 0u);
    }
}

// A write that lands in a block while the job reads it: the block's bytes are of no content any
// request saw, so nothing of that block is stored. A large file's job keeps the blocks it read
// before the write; a small file's takes back everything. The job pauses past a third of its
// lease once block 1 is stored, so that block 2's first chunk renews the lease, and the proxy
// holds that renewal while the rest of block 2 is unread.
TEST_F(WorkerJobTest, AWriteDuringABlocksReadLeavesThatBlockUnstored) {
    test::HoldingRedisProxy proxy(redis.port());
    const KelmRuntimeConfig proxied = workerRuntime(proxy.port(), 1, log, 1);
    constexpr std::int64_t blockSize = 100'000, size = 4 * blockSize;
    static_assert(blockSize > 2 * blockChunkSize);
    const std::string content = patternBytes(static_cast<std::size_t>(size));
    struct Case {
        std::string name;
        std::optional<std::string> tag;
        std::size_t keptBlocks;
    };
    const Case cases[] = {{"a large file", largeFileTag, 2}, {"a small file", std::nullopt, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        command({"FLUSHALL"});
        log->clear();
        const std::string path = dir.write("a.bin", content);
        const QueuedJob job = queue(path, blockSize, size, c.tag, &proxied);
        const FillBlockParam& param = job.param;
        log->setHook([line = hsetOk(param, 1)](const std::string& logged) {
            if (logged == line) std::this_thread::sleep_for(jobLeaseDuration() / 3 + 100ms);
        });
        // EVALSHA|EVAL <script> 2 <generation> <lease> <job> <ms>, renewing (ms not 0)
        proxy.hold([generation = jobGenerationKey(fileStatusKeyOfJob(param))](
                       const std::vector<std::string>& args) {
            return args.size() == 7 && (args[0] == "EVALSHA" || args[0] == "EVAL") &&
                   args[3] == generation && args[6] != "0";
        });
        std::thread running([&] { runFileJob(worker, proxied, job); });
        const bool held = proxy.waitUntilHeld();
        if (held) {
            std::string changed = content.substr(2 * blockSize + blockSize / 2, 100);
            for (char& byte : changed) byte = static_cast<char>(~byte);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_EQ(::pwrite(fd, changed.data(), changed.size(), 2 * blockSize + blockSize / 2),
                      static_cast<ssize_t>(changed.size()));
            ::close(fd);
        }
        proxy.release();
        running.join();
        log->setHook({});
        ASSERT_TRUE(held);

        auto expected = expectedDigests(param, content);
        for (std::size_t block = c.keptBlocks; block < 4; ++block) expected.erase(std::to_string(block));
        EXPECT_EQ(digests(param), expected);
        EXPECT_EQ(status(param), "working");
        EXPECT_EQ(command({"EXISTS", jobLeaseKey(fileStatusKeyOfJob(param))}).integer(), 0);
        EXPECT_EQ(log->lines().back(), "I fileWorker-1 found " + path +
                                           " changed since it was queued, leaving it to the next "
                                           "request");
    }
}

TEST_F(WorkerJobTest, EmptyFileIsDoneWithoutAHash) {
    const std::string path = dir.write("empty.bin", "");
    const QueuedJob job = queue(path, 7, 0);
    command({"CONFIG", "RESETSTAT"});

    run(job);

    EXPECT_EQ(status(job.param), "done");
    EXPECT_EQ(command({"EXISTS", blockHashKeyOfJob(job.param)}).integer(), 0);
    EXPECT_EQ(calls("hget"), 0);
    EXPECT_EQ(log->lines(), (std::vector<std::string>{
                                "I fileWorker-1 working on " + path,
                                "D Set file status to done for " + path,
                                "I fileWorker-1 done for " + path + ", <1.0 MiB, 0 blocks"}));
}

// A large file's job reads each field before it hashes the block, a small file's stores every
// block it hashed: either way every block fails on the key of another type, in its own line.
TEST_F(WorkerJobTest, HashKeyOfAnotherTypeFailsEveryBlock) {
    const std::string path = dir.write("a.bin", patternBytes(20));
    const std::string wrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";
    struct Case {
        std::string name;
        std::optional<std::string> tag;
        std::string failedStep;
    };
    const Case cases[] = {{"a large file", largeFileTag, "hget"}, {"a small file", std::nullopt, "hset"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        command({"FLUSHALL"});
        log->clear();
        const QueuedJob job = queue(path, 7, 20, c.tag);
        const std::string key = blockHashKeyOfJob(job.param);
        command({"SET", key, "a string"});
        command({"CONFIG", "RESETSTAT"});

        run(job);

        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "I fileWorker-1 working on " + path);
        for (std::size_t i = 1; i <= 3; ++i) {
            EXPECT_TRUE(lines[i].starts_with("E redis " + c.failedStep + " failed on " + key +
                                             ": Error \"" + wrongType))
                << lines[i];
        }
        EXPECT_EQ(lines[4], "D Set file status to error for " + path);
        EXPECT_EQ(calls("hset"), 0);
        EXPECT_EQ(status(job.param), "error");
        EXPECT_EQ(std::string(command({"GET", key}).str()), "a string");
    }
}

TEST_F(WorkerJobTest, RefusedHsetFailsTheBlocksAndTheJob) {
    const std::string path = dir.write("a.bin", patternBytes(14));
    const QueuedJob job = queue(path, 7, 14);
    command({"ACL", "SETUSER", "default", "-hset"});

    run(job);

    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 5u);
    // Refused inside the script that fences the write: Redis says so in its own words.
    const std::string prefix = "E redis hset failed on " + blockHashKeyOfJob(job.param) +
                               ": Error \"ERR The user executing the script can't run this command";
    EXPECT_TRUE(lines[1].starts_with(prefix)) << lines[1];
    EXPECT_EQ(lines[2], lines[1]);
    EXPECT_EQ(lines[3], "D Set file status to error for " + path);
    EXPECT_EQ(status(job.param), "error");
    EXPECT_TRUE(digests(job.param).empty());
}

// Another writer stores a block's digest between a large file's job's HGET and its store (a
// proxy holds the store meanwhile): the field is not overwritten, and the job must not count
// that block as its own, so it ends "error" and the next request hashes the file again.
TEST_F(WorkerJobTest, ABlockStoredByAnotherWriterBeforeTheHsetFailsTheJob) {
    test::HoldingRedisProxy proxy(redis.port());
    const KelmRuntimeConfig proxied = workerRuntime(proxy.port(), 1, log, 1);
    const std::string content = patternBytes(21);
    const std::string path = dir.write("a.bin", content);
    const QueuedJob job = queue(path, 7, 21, largeFileTag, &proxied);
    const FillBlockParam& param = job.param;
    proxy.hold([](const std::vector<std::string>& args) {
        // EVALSHA|EVAL script 3 <generation> <lease> <hash> <gen> <ms> <field> <digest> <tag>
        // <mode>
        return args.size() == 12 && (args[0] == "EVALSHA" || args[0] == "EVAL") &&
               args[8] == "1";
    });
    std::thread running([&] { runFileJob(worker, proxied, job); });
    const bool held = proxy.waitUntilHeld();
    const std::string theirs = test::referenceSha1(content.substr(7, 7));
    command({"HSET", blockHashKeyOfJob(param), "1", theirs});
    proxy.release();
    running.join();
    ASSERT_TRUE(held);

    // The field is left as the other writer stored it; the job did not store it, so it cannot
    // vouch for it.
    EXPECT_EQ(status(param), "error");
    EXPECT_EQ(digests(param), expectedDigests(param, content));
}

TEST_F(WorkerJobTest, RefusedStatusSetLeavesWorkingAndTheNextJobRuns) {
    const std::string path = dir.write("a.bin", patternBytes(14));
    const QueuedJob job = queue(path, 7, 14);
    // Once the blocks are stored, Redis refuses the script every write of a job goes through.
    log->setHook([&, line = hsetOk(job.param, 1)](const std::string& logged) {
        if (logged == line) command({"ACL", "SETUSER", "default", "-evalsha", "-eval"});
    });

    run(job);
    log->setHook({});

    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[3].starts_with("E Set file status failed: Error \"NOPERM")) << lines[3];
    EXPECT_EQ(runtime.jobs->trackedFiles(), 0u);
    command({"ACL", "SETUSER", "default", "+evalsha", "+eval"});
    EXPECT_EQ(status(job.param), "working");

    const std::string other = dir.write("b.bin", patternBytes(3));
    const QueuedJob next = queue(other, 7, 3);
    run(next);
    EXPECT_EQ(status(next.param), "done");
}

// The failures a job survives: each ends in one Error line naming the worker, the file and the
// reason, the status "error", and a worker that hashes its next job.
TEST_F(WorkerJobTest, MissingFileOrFifoEndsTheJobInError) {
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {dir.path() + "/gone.bin", "open " + dir.path() + "/gone.bin: No such file or directory"},
        {fifo, "open " + fifo + " (not a regular file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        log->clear();
        const QueuedJob job = queue(c.path, 7, 20);
        run(job);
        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[1].starts_with("E fileWorker-1 failed on " + c.path + ": " + c.reason))
            << lines[1];
        EXPECT_EQ(status(job.param), "error");
        EXPECT_EQ(runtime.jobs->trackedFiles(), 0u);
    }
    const std::string content = patternBytes(10);
    const QueuedJob next = queue(dir.write("next.bin", content), 7, 10);
    run(next);
    EXPECT_EQ(status(next.param), "done");
    EXPECT_EQ(digests(next.param), expectedDigests(next.param, content));
}

TEST_F(WorkerJobTest, KilledConnectionsMidJobLeaveNoFileWorking) {
    const std::string content = patternBytes(28);
    const std::string path = dir.write("a.bin", content);
    const QueuedJob job = queue(path, 7, 28);
    log->setHook([&, line = hsetOk(job.param, 1)](const std::string& logged) {
        if (logged == line) command({"CLIENT", "KILL", "TYPE", "normal"});
    });

    run(job);
    log->setHook({});

    // The pool may notice the closed connection before it lends it again, or the job fails on
    // it; either way the job ends with a final status and only correct digests.
    const std::string ended = status(job.param);
    EXPECT_TRUE(ended == "done" || ended == "error") << ended;
    const auto expected = expectedDigests(job.param, content);
    for (const auto& [field, digest] : digests(job.param)) EXPECT_EQ(digest, expected.at(field));

    run(queue(path, 7, 28));
    EXPECT_EQ(status(job.param), "done");
    EXPECT_EQ(digests(job.param), expected);
    EXPECT_EQ(worker.backoff.pendingPause(), 0ms);
}

TEST_F(WorkerJobTest, StoppedRedisEndsTheJobAndTheWorkerGoesOnOnceItIsBack) {
    const QueuedJob job = queue(dir.write("a.bin", patternBytes(28)), 7, 28);
    log->setHook([&, line = hsetOk(job.param, 0)](const std::string& logged) {
        if (logged == line) redis.stop();
    });

    run(job);
    log->setHook({});

    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].starts_with("E fileWorker-1 failed on " + job.param.filePath + ": "))
        << lines[2];
    EXPECT_GT(worker.backoff.pendingPause(), 0ms);

    redis.start();
    const std::string content = patternBytes(9);
    const QueuedJob next = queue(dir.write("b.bin", content), 7, 9);
    run(next);
    EXPECT_EQ(status(next.param), "done");
    EXPECT_EQ(digests(next.param), expectedDigests(next.param, content));
    EXPECT_EQ(worker.backoff.pendingPause(), 0ms);
}

TEST_F(WorkerJobTest, BlocksShorterThanTheirRangeAreNeverStored) {
    // The file shrank from 30 to 20 bytes after the job was queued.
    const std::string content = patternBytes(20);
    const std::string path = dir.write("a.bin", content);
    const QueuedJob job = queue(path, 7, 30);
    const std::string key = blockHashKeyOfJob(job.param);

    run(job);

    auto expected = expectedDigests(job.param, content + std::string(10, '\0'));
    expected.erase("2");
    expected.erase("3");
    expected.erase("4");
    EXPECT_EQ(digests(job.param), expected);
    EXPECT_EQ(status(job.param), "error");
    // One line for all of them, however many there are.
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "E short read on " + key +
                            ": blocks 2 to 4 (3 blocks) shorter than their range, not stored");
}

TEST_F(WorkerJobTest, StaleJobWritesNothingMore) {
    const std::string content = patternBytes(28);
    const std::string path = dir.write("a.bin", content);
    const std::string dropped = "D fileWorker-1 dropped stale job for " + path;
    struct Case {
        std::string name;
        std::optional<std::int64_t> afterBlock;  // supersede once this block is stored
        std::size_t storedBlocks;
    };
    const Case cases[] = {
        {"before the job starts", std::nullopt, 0},
        {"between two blocks", 1, 2},
        {"before the status is set", 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        command({"FLUSHALL"});
        log->clear();
        const QueuedJob job = queue(path, 7, 28);
        if (c.afterBlock) {
            log->setHook([&, line = hsetOk(job.param, *c.afterBlock)](const std::string& logged) {
                if (logged == line) supersede(job.param);
            });
        } else {
            supersede(job.param);
        }

        run(job);
        log->setHook({});

        EXPECT_EQ(digests(job.param).size(), c.storedBlocks);
        EXPECT_EQ(status(job.param), "working");
        EXPECT_EQ(log->lines().back(), dropped);
        EXPECT_EQ(runtime.jobs->trackedFiles(), 0u);
    }

    // A stale job that fails sends no "error" either: its file is gone, and by the time the
    // job would mark it the file has been queued anew.
    command({"FLUSHALL"});
    log->clear();
    const std::string gone = dir.write("gone.bin", "x");
    const QueuedJob job = queue(gone, 7, 1);
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    log->setHook([&](const std::string& logged) {
        if (logged.starts_with("E fileWorker-1 failed on " + gone)) supersede(job.param);
    });
    run(job);
    log->setHook({});
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[2], "D fileWorker-1 dropped stale job for " + gone);
    EXPECT_EQ(status(job.param), "working");
}

// A job that runs for several leases (every command slowed by a proxy) holds its lease all the
// while, so that no request anywhere takes the file for lost and queues it again.
TEST_F(WorkerJobTest, AJobLongerThanItsLeaseHoldsItForItsWholeRun) {
    test::HoldingRedisProxy proxy(redis.port());
    const KelmRuntimeConfig slow = workerRuntime(proxy.port(), 1, log);
    const std::int64_t size = 7 * 120;
    const std::string content = patternBytes(static_cast<std::size_t>(size));
    const std::string path = dir.write("slow.bin", content);
    const QueuedJob job = queue(path, 7, size);
    const FillBlockParam& param = job.param;
    const std::string lease = jobLeaseKey(fileStatusKeyOfJob(param));
    // One command a block: some 120 x 40 ms, more than a lease.
    proxy.delayEach(40ms);

    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> running{true};
    std::thread job_thread([&] {
        runFileJob(worker, slow, job);
        running = false;
    });
    // What a request on any server asks before it queues the file again: a lapse is a file
    // still "working" without its lease. Both are read in one step (the job's last script
    // gives the lease back and sets the status together, before its thread has returned).
    const std::string statusKey = fileStatusKeyOfJob(param);
    long long lapses = 0;
    while (running) {
        const redis::Reply seen = command(
            {"EVAL", "return {redis.call('PTTL', KEYS[1]), redis.call('GET', KEYS[2])}", "2", lease,
             statusKey});
        if (seen.kind() != redis::ReplyKind::Array || seen.size() != 2) {
            ADD_FAILURE() << "the lease and status read failed";
            break;
        }
        if (seen.at(0).integer() < 0 && seen.at(1).kind() == redis::ReplyKind::Bulk &&
            seen.at(1).str() == "working") {
            ++lapses;
        }
        std::this_thread::sleep_for(50ms);
    }
    job_thread.join();
    const auto ran = std::chrono::steady_clock::now() - started;

    EXPECT_GT(ran, jobLeaseDuration() * 5 / 4);
    EXPECT_EQ(lapses, 0);
    EXPECT_EQ(status(param), "done");
    EXPECT_EQ(digests(param), expectedDigests(param, content));
    // Given back at the end.
    EXPECT_EQ(command({"EXISTS", lease}).integer(), 0);
}

TEST(RedisBackoffTest, PauseGrowsWithFailuresInARowAndResetsOnAReply) {
    std::vector<std::chrono::milliseconds> slept;
    RedisBackoff backoff(100ms, 5s, [&](std::chrono::milliseconds pause) { slept.push_back(pause); });
    backoff.beforeCommand();
    EXPECT_TRUE(slept.empty());
    for (int i = 0; i < 8; ++i) {
        backoff.transportFailed();
        backoff.beforeCommand();
    }
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms,
                                                              3200ms, 5000ms, 5000ms}));
    backoff.replied();
    EXPECT_EQ(backoff.pendingPause(), 0ms);
    backoff.transportFailed();
    EXPECT_EQ(backoff.pendingPause(), 100ms);
}

}  // namespace
}  // namespace kelm::server
