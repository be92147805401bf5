// A file changed in place, truncated, or replaced by a rename while a worker hashes it: from
// the first request after the change on, no answer serves a digest of the old content, and
// the file ends "done" with exactly the digests of its new content.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/load_fixture.hpp"
#include "tests/support/RedisServer.hpp"

namespace kelm::test::load {
namespace {

constexpr std::int64_t kBlockSize = 1024;
constexpr std::size_t kOldSize = 8 * 1024 * 1024;  // 8,192 blocks: the change lands mid-hash

struct Change {
    std::string name;
    // Changes the file at `path` and returns its new content.
    std::function<std::string(const std::string& path, const std::string& old)> apply;
};

std::string overwriteInPlace(const std::string& path, const std::string& old) {
    std::string content = patternContent(old.size(), 99);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
        ADD_FAILURE() << "cannot overwrite " << path;
    }
    ::close(fd);
    return content;
}

std::string truncateToAThird(const std::string& path, const std::string& old) {
    const std::size_t size = old.size() / 3 + 17;  // the last block is a short one
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) ADD_FAILURE() << "cannot truncate";
    return old.substr(0, size);
}

std::string replaceByRename(const std::string& path, const std::string& old) {
    std::string content = patternContent(old.size() * 3 / 4 + 123, 77);
    const std::string temporary = path + ".new";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr || std::fwrite(content.data(), 1, content.size(), out) != content.size()) {
        ADD_FAILURE() << "cannot write " << temporary;
    }
    if (out != nullptr) std::fclose(out);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) ADD_FAILURE() << "cannot rename";
    return content;
}

TEST(LoadFileChange, NoDigestOfTheOldContentIsServedOnceTheChangeIsSeen) {
    const std::vector<Change> changes = {
        {"changed in place", overwriteInPlace},
        {"truncated", truncateToAThird},
        {"replaced by a rename", replaceByRename},
    };
    TempDir root;
    std::vector<std::string> olds;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        olds.push_back(patternContent(kOldSize, static_cast<unsigned>(10 + i)));
        root.write("f" + std::to_string(i) + ".bin", olds.back());
    }
    RedisServer redis;
    KelmServer server({.webRoot = root.path(), .redisPort = redis.port(),
                       .env = {"BLOCK_SIZE=" + std::to_string(kBlockSize), "WORKER=1"}});
    const std::string absRoot = realPath(root.path());

    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(changes[i].name);
        const std::string name = "f" + std::to_string(i) + ".bin";
        const std::string blockKey = absRoot + "/" + name + "_" + std::to_string(kBlockSize);
        auto first = tryGet(server.port(), "/kelm/" + name);
        ASSERT_TRUE(first && first->status == 200);
        ASSERT_GE(checkMetadata(first->body, name, olds[i], kBlockSize), 0);
        // The worker is inside the job: some digests stored, the file not done.
        ASSERT_TRUE(waitUntil(
            [&] {
                const redis::Reply count = redis.client().command({"HLEN", blockKey});
                return count.kind() == redis::ReplyKind::Integer && count.integer() >= 20;
            },
            kReplyTimeout, 2ms));
        ASSERT_EQ(redis.command({"GET", blockKey + "_status"}), "Bulk \"working\"")
            << "hashing ended before the change";

        const std::string content = changes[i].apply(root.path() + "/" + name, olds[i]);

        // Every answer from now on shows only digests of the new content (checkMetadata fails
        // the test on any other digest, and on sizes or ranges of the old file).
        int pending = -1;
        int answers = 0;
        const bool done = waitUntil(
            [&] {
                auto response = tryGet(server.port(), "/kelm/" + name);
                if (!response || response->status != 200) {
                    ADD_FAILURE() << "no metadata answer";
                    return true;
                }
                ++answers;
                pending = checkMetadata(response->body, name, content, kBlockSize);
                return pending <= 0;
            },
            std::chrono::minutes(2), 20ms);
        ASSERT_TRUE(done && pending == 0) << pending << " blocks pending after " << answers << " answers";
        EXPECT_EQ(redis.command({"GET", blockKey + "_status"}), "Bulk \"done\"");
        ASSERT_NO_FATAL_FAILURE(expectStoredDigests(
            redis.client().command({"HGETALL", blockKey}), content, kBlockSize, blockKey));
    }
    EXPECT_TRUE(server.process().running());
}

}  // namespace
}  // namespace kelm::test::load
