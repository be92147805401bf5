// The block reader: ranges, chunking, repositioning, and the failures it must report.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/Worker/BlockReader.hpp"
#include "tests/support/Process.hpp"
#include "tests/support/ReferenceSha1.hpp"

// Counts the repositionings (SEEK_SET) made on one descriptor. The reader's calls resolve to
// this definition because the test executable links the reader statically.
namespace {
std::atomic<int> watchedFd{-1};
std::atomic<int> seekSetCalls{0};
}  // namespace

extern "C" off_t lseek(int fd, off_t offset, int whence) noexcept {
    using Lseek = off_t (*)(int, off_t, int);
    static const auto real = reinterpret_cast<Lseek>(::dlsym(RTLD_NEXT, "lseek"));
    if (fd == watchedFd.load() && whence == SEEK_SET) ++seekSetCalls;
    return real(fd, offset, whence);
}

namespace kelm::server {
namespace {

// Bytes that differ from block to block and from their neighbours.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xff);
    }
    return bytes;
}

std::string joined(const std::vector<std::string>& chunks) {
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
}

int errorCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::system_error& failure) {
        return failure.code().value();
    }
    return 0;
}

class BlockReaderTest : public ::testing::Test {
protected:
    void TearDown() override { watchedFd = -1; }

    // Opens `bytes` as a file and watches its descriptor's repositionings.
    io::UniqueFd openWatched(const std::string& bytes) {
        content = bytes;
        path = dir.write("data.bin", bytes);
        io::UniqueFd fd = openBlockFile(path);
        watchedFd = fd.get();
        seekSetCalls = 0;
        return fd;
    }

    std::string slice(std::int64_t first, std::int64_t last) const {
        return content.substr(static_cast<std::size_t>(first),
                              static_cast<std::size_t>(last - first + 1));
    }

    test::TempDir dir;
    std::string path;
    std::string content;
};

TEST_F(BlockReaderTest, BlocksReadInOrderNeverReposition) {
    const io::UniqueFd fd = openWatched(patternBytes(21));
    for (std::int64_t first = 0; first < 21; first += 7) {
        EXPECT_EQ(joined(readBlock(fd.get(), first, first + 6)), slice(first, first + 6));
    }
    EXPECT_EQ(seekSetCalls, 0);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 21);
}

TEST_F(BlockReaderTest, BlockAfterASkippedOneRepositionsOnce) {
    const io::UniqueFd fd = openWatched(patternBytes(21));
    EXPECT_EQ(joined(readBlock(fd.get(), 0, 6)), slice(0, 6));
    EXPECT_EQ(joined(readBlock(fd.get(), 14, 20)), slice(14, 20));
    EXPECT_EQ(seekSetCalls, 1);
}

TEST_F(BlockReaderTest, DefaultBlockSizeComesInChunksOf32752) {
    const std::int64_t blockSize = 2097152;
    const io::UniqueFd fd = openWatched(patternBytes(static_cast<std::size_t>(blockSize) + 5000));
    for (const std::int64_t first : {std::int64_t{0}, std::int64_t{3000}}) {
        const auto chunks = readBlock(fd.get(), first, first + blockSize - 1);
        ASSERT_EQ(chunks.size(), 65u);
        for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(chunks[i].size(), 32752u) << i;
        EXPECT_EQ(chunks[64].size(), 1024u);
        EXPECT_EQ(joined(chunks), slice(first, first + blockSize - 1));
    }
}

TEST_F(BlockReaderTest, RangesNearTheEndOfTheFile) {
    struct Case {
        std::int64_t first;
        std::int64_t last;
        std::int64_t expectedLength;  // bytes from `first` on
    };
    const Case cases[] = {
        {5, 5, 1},       // one byte
        {0, 99, 100},    // the whole file
        {90, 120, 10},   // last offset beyond the end: up to the end
        {100, 110, 0},   // first offset at the end
        {250, 300, 0},   // first offset beyond the end
        {40, 39, 0},     // nothing asked for
    };
    const io::UniqueFd fd = openWatched(patternBytes(100));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        const std::string got = joined(readBlock(fd.get(), c.first, c.last));
        EXPECT_EQ(got, content.substr(static_cast<std::size_t>(std::min<std::int64_t>(c.first, 100)),
                                      static_cast<std::size_t>(c.expectedLength)));
    }
}

TEST_F(BlockReaderTest, StreamingReportsTheBytesRead) {
    const io::UniqueFd fd = openWatched(patternBytes(70000));
    std::vector<std::size_t> sizes;
    std::string seen;
    const std::int64_t got = forEachBlockChunk(fd.get(), 100, 80000, [&](std::string_view chunk) {
        sizes.push_back(chunk.size());
        seen += chunk;
    });
    EXPECT_EQ(got, 69900);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{32752, 32752, 4396}));
    EXPECT_EQ(seen, slice(100, 69999));
}

TEST_F(BlockReaderTest, RefusesANegativeSizeBeforeReading) {
    const io::UniqueFd fd = openWatched(patternBytes(10));
    try {
        readBlock(fd.get(), 5, 3);
        FAIL() << "no error";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().value(), EINVAL);
        EXPECT_NE(std::string(failure.what()).find("illegal size -1"), std::string::npos)
            << failure.what();
    }
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

TEST_F(BlockReaderTest, DescriptorFailuresAreErrorsNotEndOfFile) {
    // A closed descriptor fails the position query, also for a block at offset 0.
    EXPECT_EQ(errorCode([] { readBlock(-1, 0, 6); }), EBADF);

    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const io::UniqueFd readEnd(pipeEnds[0]);
    const io::UniqueFd writeEnd(pipeEnds[1]);
    EXPECT_EQ(errorCode([&] { readBlock(readEnd.get(), 0, 6); }), ESPIPE);

    // A directory can be positioned but not read: the read's error, never an empty block.
    const io::UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    EXPECT_EQ(errorCode([&] { readBlock(directory.get(), 0, 6); }), EISDIR);
}

TEST_F(BlockReaderTest, FromFileMatchesTheOpenDescriptor) {
    const io::UniqueFd fd = openWatched(patternBytes(100000));
    EXPECT_EQ(joined(readBlockFromFile(path, 33000, 99999)), slice(33000, 99999));
    EXPECT_EQ(blockSha1sumFromFile(path, 33000, 99999), test::referenceSha1(slice(33000, 99999)));
    EXPECT_EQ(blockSha1sumFromFile(path, 0, 0), test::referenceSha1(slice(0, 0)));
    EXPECT_EQ(blockSha1sumFromFile(path, 200000, 300000), test::referenceSha1(""));
}

TEST_F(BlockReaderTest, OpenRefusesWhatIsNotARegularFile) {
    const std::string plain = dir.write("a", "abc");
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_EQ(errorCode([&] { blockSha1sumFromFile(dir.path() + "/missing", 0, 6); }), ENOENT);
    EXPECT_EQ(errorCode([&] { readBlockFromFile(dir.path(), 0, 6); }), EISDIR);
    // Nobody writes the FIFO: a blocking open would never return.
    EXPECT_NE(errorCode([&] { readBlockFromFile(fifo, 0, 6); }), 0);
    // The NUL would otherwise open the file "a" and read its bytes.
    EXPECT_EQ(errorCode([&] { readBlockFromFile(plain + std::string(1, '\0') + "b", 0, 2); }),
              EINVAL);

    ::chmod(plain.c_str(), 0);
    if (::geteuid() != 0) {
        EXPECT_EQ(errorCode([&] { readBlockFromFile(plain, 0, 2); }), EACCES);
    }
}

}  // namespace
}  // namespace kelm::server
