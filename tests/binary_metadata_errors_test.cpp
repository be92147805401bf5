// Every Redis error reply the metadata route meets, provoked on a real Redis with keys of the
// wrong type or with a command taken away from the server's user: the four-key error object
// with the step's text, the Error line before it, no job; a failed read of the block digests
// still answers with every block pending; a Redis gone away ends in status 500.
#include <optional>
#include <string>
#include <vector>

#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Reply.hpp"
#include "tests/binary_metadata_fixture.hpp"

namespace kelm::test::metadata {
namespace {

// Each test puts Redis into one bad state, sends a request for the same small file, and compares
// the exact answer body and the log entries since the last mark. SetUp starts the server with no
// workers, so nothing hashes blocks or writes keys behind the request's back. The expected error
// text isn't hard-coded: the test's own client provokes the same error and the reply is printed as
// the server prints it. Order matters: seed keys first, then deny the command, then ask for the
// error text, then send the request and read the log.
class Errors : public MetadataFixture {
protected:
    // With blocks of 1000 bytes this makes two: bytes 0 to 999 and a short one, 1000 to 1499.
    const std::string content = std::string(1500, 'c');
    // A well-formed digest of different content; stored under the digest key, it makes the file
    // look changed.
    const std::string oldDigest = referenceSha1("old content");

    // The file is written before the start, which also sets the log mark, so start-up lines don't
    // count in a test's comparison.
    void SetUp() override {
        root_.write("d/f.bin", content);
        start(1000, 0);
    }
    // The rule also binds the test's own client, which runs as the same user. Any key that needs
    // the command must therefore be written before this call.
    void deny(const std::string& name) { command({"ACL", "SETUSER", "default", "-" + name}); }
    // The printed error reply Redis gives for a command under the current rules.
    std::string printedError(std::initializer_list<std::string_view> argv) {
        // Also fails the test if the command unexpectedly succeeds, since errorTextOf expects an
        // error reply.
        return redis::printErrorReply(errorTextOf(argv));
    }
    // The file path here is the web root as given, while the Redis keys and log lines use the
    // resolved one. Only the body holds the escaped message; the log entries are compared with the
    // raw text.
    std::string pathErrorBody(const std::string& msg) {
        return "{\"filepath\":\"" + root_.path() + "/d/f.bin\",\"msg\":\"" + jsonEscaped(msg) +
               "\",\"ok\":false,\"path\":\"d/f.bin\"}";
    }
};

TEST_F(Errors, TheStoredDigestCannotBeRead) {
    // A hash where a string belongs makes GET answer with a wrong-type error.
    command({"HSET", digestKey("d/f.bin"), "x", "y"});
    const std::string msg =
        "redis get " + digestKey("d/f.bin") + " failed: " + printedError({"GET", digestKey("d/f.bin")});
    EXPECT_EQ(get("/kelm/d/f.bin").body, pathErrorBody(msg));
    EXPECT_EQ(linesSinceMark(), (std::vector<LogEntry>{
                                    {'I', "user request kelm metadata for d/f.bin"},
                                    {'E', msg},
                                }));
    // The request stopped before claiming the file, so no status key was left.
    EXPECT_EQ(getKey(statusKey("d/f.bin")), std::nullopt);
}

TEST_F(Errors, TheFirstDigestCannotBeStored) {
    deny("set");
    const std::string digest = referenceSha1(content);
    // The refusal names the command and not the key, so a probe key gives the same text as the
    // real one.
    const std::string msg = "redis set " + digestKey("d/f.bin") + " to " + digest +
                            " failed: " + printedError({"SET", "probe", "x"});
    EXPECT_EQ(get("/kelm/d/f.bin").body, pathErrorBody(msg));
    EXPECT_EQ(linesSinceMark(), (std::vector<LogEntry>{
                                    {'I', "user request kelm metadata for d/f.bin"},
                                    {'E', msg},
                                }));
    EXPECT_TRUE(allKeys().empty());
}

TEST_F(Errors, TheClaimFails) {
    // SET stays allowed, so storing the first digest works and only the claim is refused.
    deny("setnx");
    const std::string printed = printedError({"SETNX", "probe", "x"});
    EXPECT_EQ(get("/kelm/d/f.bin").body, pathErrorBody("insertIfNotExist on DB failed"));
    // The printed reply goes on a second log line without a time stamp; parseLog joins it to the
    // entry before it, hence the line break inside the message.
    EXPECT_EQ(linesSinceMark(),
              (std::vector<LogEntry>{
                  {'I', "user request kelm metadata for d/f.bin"},
                  {'E', "redis setnx " + statusKey("d/f.bin") + " failed:\n\t" + printed},
              }));
    EXPECT_EQ(getKey(statusKey("d/f.bin")), std::nullopt);
}

TEST_F(Errors, TheStoredStatusCannotBeRead) {
    // The matching digest takes the unchanged path; the existing status key then makes the claim
    // find the file taken, which leads to the GET that fails.
    command({"SET", digestKey("d/f.bin"), referenceSha1(content)});
    command({"HSET", statusKey("d/f.bin"), "x", "y"});
    const std::string printed = printedError({"GET", statusKey("d/f.bin")});
    EXPECT_EQ(get("/kelm/d/f.bin").body, pathErrorBody("get old file status failed"));
    EXPECT_EQ(linesSinceMark(),
              (std::vector<LogEntry>{
                  {'I', "user request kelm metadata for d/f.bin"},
                  {'D', "file sha1 not changed: " + abs("d/f.bin")},
                  {'D', abs("d/f.bin") + " is not a new file"},
                  {'E', "redis get " + statusKey("d/f.bin") + " failed: " + printed},
              }));
}

TEST_F(Errors, TheRetryOfAFailedFileCannotSetItsStatus) {
    command({"SET", digestKey("d/f.bin"), referenceSha1(content)});
    command({"SET", statusKey("d/f.bin"), "error"});
    deny("set");
    const std::string printed = printedError({"SET", "probe", "x"});
    EXPECT_EQ(get("/kelm/d/f.bin").body, pathErrorBody("set file status to working failed"));
    EXPECT_EQ(linesSinceMark(),
              (std::vector<LogEntry>{
                  {'I', "user request kelm metadata for d/f.bin"},
                  {'D', "file sha1 not changed: " + abs("d/f.bin")},
                  {'D', abs("d/f.bin") + " is not a new file"},
                  {'I', "file status was error, retry now"},
                  {'E', "redis set " + statusKey("d/f.bin") + " to working failed: " + printed},
              }));
    // The old status survives the refused SET.
    EXPECT_EQ(getKey(statusKey("d/f.bin")), "error");
}

TEST_F(Errors, TheKeysOfAChangedFileCannotBeFound) {
    command({"SET", digestKey("d/f.bin"), oldDigest});
    deny("scan");
    const std::string msg = "redis keys " + abs("d/f.bin") + "_* failed: " +
                            printedError({"SCAN", "0"});
    EXPECT_EQ(get("/kelm/d/f.bin").body, pathErrorBody(msg));
    EXPECT_EQ(linesSinceMark(),
              (std::vector<LogEntry>{
                  {'I', "user request kelm metadata for d/f.bin"},
                  {'W', "file sha1 changed, will recalculate block hashes: " + abs("d/f.bin")},
                  {'E', msg},
              }));
    // Nothing changed: the next request finds the change again.
    EXPECT_EQ(getKey(digestKey("d/f.bin")), oldDigest);
    EXPECT_EQ(getKey(statusKey("d/f.bin")), std::nullopt);
}

TEST_F(Errors, TheKeysOfAChangedFileCannotBeDeleted) {
    command({"SET", digestKey("d/f.bin"), oldDigest});
    // Both seeded keys match the pattern of the file's keys, so there is something to delete when
    // DEL is refused.
    command({"SET", statusKey("d/f.bin"), "done"});
    deny("del");
    const std::string msg = "redis del " + abs("d/f.bin") + "_* failed: " +
                            printedError({"DEL", "probe"});
    EXPECT_EQ(get("/kelm/d/f.bin").body, pathErrorBody(msg));
    std::vector<LogEntry> lines = linesSinceMark();
    // Stops the test here if an entry is missing, as the next line indexes the third.
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[2], (LogEntry{'E', msg}));
    EXPECT_EQ(getKey(statusKey("d/f.bin")), "done");
}

TEST_F(Errors, AChangedFileCannotBeSetWorking) {
    command({"SET", digestKey("d/f.bin"), oldDigest});
    // DEL stays allowed, so the old digest key is removed (the one key the log counts) before both
    // SETs are refused.
    deny("set");
    const std::string printed = printedError({"SET", "probe", "x"});
    EXPECT_EQ(get("/kelm/d/f.bin").body, pathErrorBody("set file status to working failed"));
    EXPECT_EQ(linesSinceMark(),
              (std::vector<LogEntry>{
                  {'I', "user request kelm metadata for d/f.bin"},
                  {'W', "file sha1 changed, will recalculate block hashes: " + abs("d/f.bin")},
                  {'D', "invalidated 1 redis keys for " + abs("d/f.bin")},
                  {'I', "invalidated cached keys for " + abs("d/f.bin")},
                  // The digest's SET failing does not stop the step; the status's does.
                  {'E', "redis set " + digestKey("d/f.bin") + " to " + referenceSha1(content) +
                            " failed: " + printed},
                  {'E', "redis set " + statusKey("d/f.bin") + " to working failed: " + printed},
              }));
    // The old digest is gone and neither refused SET left a key.
    EXPECT_TRUE(allKeys().empty());
}

TEST_F(Errors, AFailedReadOfTheBlockDigestsListsEveryBlockPending) {
    command({"SET", blockKey("d/f.bin"), "not a hash"});
    const std::string wrongType = printedError({"HGETALL", blockKey("d/f.bin")});
    Answer answer = get("/kelm/d/f.bin");
    EXPECT_EQ(answer.body, metadataBody("d/f.bin", 1500, "1000B"));
    std::vector<LogEntry> lines = linesSinceMark();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[2],
              (LogEntry{'E', "redis hgetall " + blockKey("d/f.bin") + " failed: " + wrongType}));

    // The string has to go first: HSET on it would be a wrong-type error too.
    command({"DEL", blockKey("d/f.bin")});
    command({"HSET", blockKey("d/f.bin"), "0", std::string(40, 'a')});
    deny("hgetall");
    const std::string denied = printedError({"HGETALL", "probe"});
    EXPECT_EQ(get("/kelm/d/f.bin").body, metadataBody("d/f.bin", 1500, "1000B"));
    lines = linesSinceMark();
    // The first request left its digest and status behind, so this one takes the path of a known
    // file and logs more before the failed read: five entries instead of three.
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[4],
              (LogEntry{'E', "redis hgetall " + blockKey("d/f.bin") + " failed: " + denied}));
}

// Only digests stored under the record of this very content are answered: values that are no
// digest, and digests under another record or none, read "pending".
TEST_F(Errors, OnlyDigestsOfTheFilesOwnContentAreListed) {
    const std::string digest(40, 'f');
    struct Case {
        std::string name;
        std::optional<std::string> record;
        std::vector<std::string> fields;
        std::vector<std::pair<std::int64_t, std::string>> listed;
    };
    const std::string ownRecord = "sha1 " + referenceSha1(content);
    // In the first case block 0 is listed and block 1 stays pending, because "ABC" is no digest.
    // In the second, the field "01" does not count as block 1 although its value is well formed,
    // and the value of "1" is not even valid UTF-8.
    const Case cases[] = {
        {"the file's own record", ownRecord, {"0", digest, "1", "ABC"}, {{0, digest}}},
        {"no digest at all", ownRecord, {"0", "ABC", "01", digest, "1", "\xff\xfe"}, {}},
        {"another content's record", "sha1 " + oldDigest, {"0", digest, "1", digest}, {}},
        {"no record", std::nullopt, {"0", digest, "1", digest}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // HSET only adds or overwrites fields, so without this a record from the previous case
        // would carry over into the one that has none.
        command({"DEL", blockKey("d/f.bin")});
        if (c.record) command({"HSET", blockKey("d/f.bin"), "content", *c.record});
        for (std::size_t i = 0; i + 1 < c.fields.size(); i += 2) {
            command({"HSET", blockKey("d/f.bin"), c.fields[i], c.fields[i + 1]});
        }
        EXPECT_EQ(get("/kelm/d/f.bin").body, metadataBody("d/f.bin", 1500, "1000B", c.listed));
    }
}

TEST_F(Errors, ARedisThatIsGoneEndsTheRequestWithStatus500) {
    redis_->stop();
    Answer answer = get("/kelm/d/f.bin");
    EXPECT_EQ(answer.status, 500);
    // The body is not the metadata object, which has an "ok" field even when it reports an error.
    EXPECT_EQ(answer.body.find("\"ok\""), std::string::npos);
}

}  // namespace
}  // namespace kelm::test::metadata
