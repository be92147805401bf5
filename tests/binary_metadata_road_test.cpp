// The metadata route against the real binary and a real Redis: the road of a file from its
// first request to its hashed blocks, the size limit of the digest check, and the answers
// that end a request before Redis is asked (no Redis, a refused path, a failed status read).
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/binary_metadata_fixture.hpp"

namespace kelm::test::metadata {
namespace {

using Road = MetadataFixture;

// No worker runs here, so the queued job is never taken up. That keeps the status at "working" and
// the key set stable, and everything checked below is the work of the requests themselves.
TEST_F(Road, FirstAndSecondRequestOfANewFile) {
    // 1000 + 1000 + 4 = 2004 bytes: two full blocks of 1000 and a last one that holds only the 4
    // bytes of "tail".
    const std::string content = std::string(1000, 'a') + std::string(1000, 'b') + "tail";
    root_.write("dir/f.bin", content);
    start(1000, 0);

    Answer first = get("/kelm/dir/f.bin");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.contentTypes, std::vector<std::string>{"application/json; charset=utf-8"});
    EXPECT_EQ(first.body, metadataBody("dir/f.bin", 2004, "1000B"));
    // Each reading of the log also moves the mark: the list checked after the second request holds
    // that request's lines alone.
    EXPECT_EQ(requestLinesSinceMark(),
              (std::vector<LogEntry>{
                  {'I', "user request kelm metadata for dir/f.bin"},
                  {'I', abs("dir/f.bin") + " is a new file, sending task to worker"},
                  {'D', "fillSha1sum: redis hgetall " + blockKey("dir/f.bin") + " ok"},
              }));
    // The request itself reads the file and stores the whole-file digest before it answers.
    EXPECT_EQ(getKey(digestKey("dir/f.bin")), referenceSha1(content));
    EXPECT_EQ(getKey(statusKey("dir/f.bin")), "working");
    // Compared in order and as a whole, so a missing, extra or stray key fails. No block key is
    // among them, because no block has been hashed.
    EXPECT_EQ(allKeys(), (std::vector<std::string>{statusKey("dir/f.bin"), generationKey("dir/f.bin"),
                                                   leaseKey("dir/f.bin"), digestKey("dir/f.bin")}));

    // The same file under another spelling of its path: the same keys, its own "path".
    Answer second = get("/kelm/./dir//f.bin");
    // The body repeats the path as it was requested, while the keys and the file named in the log
    // come from the normalized path. Without that, the second spelling would be claimed and queued
    // as another file.
    EXPECT_EQ(second.body, metadataBody("./dir//f.bin", 2004, "1000B"));
    EXPECT_EQ(requestLinesSinceMark(),
              (std::vector<LogEntry>{
                  {'I', "user request kelm metadata for ./dir//f.bin"},
                  {'D', "file sha1 not changed: " + abs("dir/f.bin")},
                  {'D', abs("dir/f.bin") + " is not a new file"},
                  {'D', "file status is working"},
                  {'D', "fillSha1sum: redis hgetall " + blockKey("dir/f.bin") + " ok"},
              }));
    EXPECT_EQ(allKeys().size(), 4u);
}

TEST_F(Road, WorkersFillInTheBlocksUntilNoneIsPending) {
    std::string content;
    // The period of 23 letters does not divide the block size, so the blocks differ: 1000 % 23 =
    // 11 starts block 1 with 'l', and 2000 % 23 = 22 starts block 2 with 'w'. Digests stored under
    // the wrong index would therefore show.
    for (int i = 0; i < 2500; ++i) content += static_cast<char>('a' + i % 23);
    root_.write("f.bin", content);
    start(1000, 1);

    get("/kelm/f.bin");
    // The hash fills block by block, so it is compared only after the job has set its final
    // status.
    ASSERT_TRUE(waitForValue(statusKey("f.bin"), "done"));
    EXPECT_EQ(hashOf(blockKey("f.bin")), expectedHash(content));

    Answer answer = get("/kelm/f.bin");
    EXPECT_EQ(answer.body, metadataBody("f.bin", 2500, "1000B",
                                        {{0, referenceSha1(content.substr(0, 1000))},
                                         {1, referenceSha1(content.substr(1000, 1000))},
                                         {2, referenceSha1(content.substr(2000))}}));
    std::vector<LogEntry> lines = requestLinesSinceMark();
    // The lines since the start cover both requests, so the one line that tells of the finished
    // job is searched for instead of comparing the whole list.
    EXPECT_NE(std::find(lines.begin(), lines.end(), LogEntry{'D', "file status is done"}),
              lines.end());
}

// Zero bytes still have a SHA-1, so the digest key is stored and the job runs to "done" like any
// other. With no block to write, the block hash stays without fields.
TEST_F(Road, AnEmptyFileHasNoBlocksButIsClaimedAndQueued) {
    root_.write("empty", "");
    start(1000, 1);
    EXPECT_EQ(get("/kelm/empty").body, metadataBody("empty", 0, "1000B"));
    EXPECT_EQ(getKey(digestKey("empty")), referenceSha1(""));
    ASSERT_TRUE(waitForValue(statusKey("empty"), "done"));
    EXPECT_TRUE(hashOf(blockKey("empty")).empty());
}

TEST_F(Road, FilesOf100MiBOrMoreSkipTheDigestCheck) {
    const std::int64_t limit = 104857600;
    // The two sizes on either side of the boundary: exactly 104857600 bytes is already large, one
    // byte less is still read and digested.
    for (auto [name, size] : {std::pair{"at-limit.bin", limit}, std::pair{"below.bin", limit - 1}}) {
        const std::string path = root_.write(name, "");
        ASSERT_EQ(::truncate(path.c_str(), size), 0);  // sparse
    }
    // Blocks of 10 MiB give both files 10 blocks: 104857600 / 10485760 is exactly 10, and the file
    // one byte shorter has nine full blocks and a last one that lacks a byte.
    start(1048576 * 10, 0);

    Answer large = get("/kelm/at-limit.bin");
    EXPECT_NE(large.body.find("\"block_count\":10,\"block_size\":\"10MiB\""), std::string::npos)
        << large.body;
    EXPECT_EQ(requestLinesSinceMark(),
              (std::vector<LogEntry>{
                  {'I', "user request kelm metadata for at-limit.bin"},
                  {'D', "file sha1 is not checked for large files"},
                  {'I', abs("at-limit.bin") + " is a new file, sending task to worker"},
                  {'D', "fillSha1sum: redis hgetall " + blockKey("at-limit.bin") + " ok"},
              }));
    // A large file is claimed and queued without a whole-file digest, so a missing digest key is
    // its normal state.
    EXPECT_EQ(getKey(digestKey("at-limit.bin")), std::nullopt);
    EXPECT_EQ(getKey(statusKey("at-limit.bin")), "working");

    Answer below = get("/kelm/below.bin");
    EXPECT_NE(below.body.find("\"block_count\":10,"), std::string::npos) << below.body;
    // Holes in a sparse file read as zeros, so the expected digest is that of limit - 1 zero
    // bytes.
    EXPECT_EQ(getKey(digestKey("below.bin")), referenceSha1OfZeros(limit - 1));
    EXPECT_EQ(requestLinesSinceMark(),
              (std::vector<LogEntry>{
                  {'I', "user request kelm metadata for below.bin"},
                  {'I', abs("below.bin") + " is a new file, sending task to worker"},
                  {'D', "fillSha1sum: redis hgetall " + blockKey("below.bin") + " ok"},
              }));
}

TEST_F(Road, WithoutRedisEveryRequestGetsTheNoRedisAnswerAndLogsNothing) {
    root_.write("f.bin", "x");
    startWithoutRedis();
    const std::string before = server_->log();
    // A good file, a missing one, a refused path and a trailing slash all get the same answer,
    // which shows that Redis is checked before the path is judged or the file looked at.
    for (const char* target : {"/kelm/f.bin", "/kelm/missing", "/kelm/a/../b", "/kelm/d/"}) {
        Answer answer = get(target);
        EXPECT_EQ(answer.status, 200) << target;
        EXPECT_EQ(answer.body,
                  kelmErrorBody("No redis on server side, kelm client support is disabled"))
            << target;
    }
    // Every line but Debug is flushed at once; a request would have written an Info line.
    EXPECT_EQ(server_->log(), before);
    EXPECT_EQ(get("/kelm/").status, 200);  // the info route does not need Redis
}

TEST_F(Road, RefusedPathsAnswerInvalidPathAndTouchNothing) {
    // Both files exist, so a refusal of a/../b or a..b cannot come from a missing file. The name
    // a..b is refused although its dots are no parent step.
    root_.write("a/b", "x");
    root_.write("a..b", "x");
    start(1000, 0);
    // The static-file layer declines all of these, so each reaches the route.
    for (const char* target : {"/kelm//etc/passwd", "/kelm/a/../b", "/kelm/a/%2E%2E/b",
                               "/kelm/a..b", "/kelm/%2Fetc/passwd", "/kelm/..", "/kelm/x/.."}) {
        Answer answer = get(target);
        EXPECT_EQ(answer.status, 200) << target;
        EXPECT_EQ(answer.body, kelmErrorBody("invalid path")) << target;
    }
    // A refusal comes before the request's Info line, so not even that is logged.
    EXPECT_TRUE(linesSinceMark().empty());
    EXPECT_TRUE(allKeys().empty());
}

TEST_F(Road, AFailedStatusReadIsAnsweredWithItsShortTextAfterATwoLineErrorLine) {
    root_.write("b.iso", "x");
    ASSERT_EQ(::mkfifo((root_.path() + "/pipe").c_str(), 0600), 0);
    start(1000, 0);
    struct Case {
        std::string target;
        std::string relPath;
        std::string description;
    };
    // The NUL case needs the explicit length 3, since a string built from the bare literal would
    // end at "a".
    const std::vector<Case> cases = {
        {"/kelm/missing.bin", "missing.bin", "does not exist (No such file or directory)"},
        {"/kelm/b.iso/", "b.iso/", "inappropriate type (Not a directory)"},
        {"/kelm/a%00b", std::string("a\0b", 3), "invalid argument (Invalid argument)"},
        // A named pipe is never opened: it would block the request.
        {"/kelm/pipe", "pipe", "inappropriate type (not a regular file or directory)"},
    };
    for (const Case& c : cases) {
        Answer answer = get(c.target);
        EXPECT_EQ(answer.status, 200) << c.target;
        const bool nul = c.relPath.find('\0') != std::string::npos;
        const std::string shown = nul ? "a\\u0000b" : c.relPath;
        const std::string logged = nul ? "a\\x00b" : c.relPath;
        EXPECT_EQ(answer.body, kelmErrorBody("getFileStatus on " + shown + " failed")) << c.target;
        // The Error line and its tabbed continuation count as one entry, with the newline inside
        // its message.
        EXPECT_EQ(linesSinceMark(),
                  (std::vector<LogEntry>{
                      {'I', "user request kelm metadata for " + logged},
                      {'E', "getFileStatus on " + logged + " failed:\n\t" + logged +
                                ": getFileStatus: " + c.description},
                  }))
            << c.target;
    }
    EXPECT_TRUE(allKeys().empty());
}

// A directory passes the status read and fails only when its bytes are read for the digest. That
// failure ends the request with a 500 instead of a kelm error body with status 200.
TEST_F(Road, ADirectoryFailsTheDigestReadWithStatus500AndClaimsNothing) {
    root_.write("sub/f", "x");
    start(1000, 0);
    for (const char* target : {"/kelm/sub", "/kelm/sub/"}) {
        Answer answer = get(target);
        EXPECT_EQ(answer.status, 500) << target;
        EXPECT_EQ(answer.body.find("\"ok\""), std::string::npos) << answer.body;
    }
    const std::string dir = absRoot() + "/sub";
    EXPECT_EQ(linesSinceMark(),
              (std::vector<LogEntry>{
                  {'I', "user request kelm metadata for sub"},
                  {'E', "GET /kelm/sub failed: read " + dir + ": Is a directory, answered 500"},
                  {'I', "user request kelm metadata for sub/"},
                  {'E', "GET /kelm/sub/ failed: read " + dir + "/: Is a directory, answered 500"},
              }));
    // The digest is read before the file is claimed, so the failed read leaves no status or lease
    // behind.
    EXPECT_TRUE(allKeys().empty());
}

}  // namespace
}  // namespace kelm::test::metadata
