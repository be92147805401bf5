// Block digests bound to the content they were computed from, against the real binary and a
// real Redis: whatever happened to a file or to its keys before it was left alone (it grew
// under its first request, it changed and changed back while its job waited, it was replaced
// while no server or another server looked, Redis went back to an older snapshot, some of its
// keys were lost or hold no digest), the answers from then on list the file's size and, for
// every block, "pending" or the SHA-1 of the block's bytes as the file holds them now, and
// within a bounded time no block is pending.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/binary_metadata_fixture.hpp"

namespace kelm::test::metadata {
namespace {

constexpr std::int64_t mebibyte = 1048576;

// Makes `path` a sparse file of `size` bytes whose every MiB starts with 64 bytes of its own
// (from `seed`): files of other seeds differ in every block, and a large one costs little.
void writeMarkedFile(const std::string& path, std::int64_t size, unsigned seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    unsigned marker = seed * 1000;
    for (std::int64_t offset = 0; offset < size; offset += mebibyte) {
        const std::string bytes =
            patternContent(static_cast<std::size_t>(std::min<std::int64_t>(64, size - offset)), marker++);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

void renameOver(const std::string& from, const std::string& to) {
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// The file at `path` mapped whole and shared, every page written once (so dirty): from then on
// a write through the mapping changes the file's bytes and none of its times, until the kernel
// writes the pages back (a sync, or after half a minute).
class DirtyMapping {
public:
    explicit DirtyMapping(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct stat status {};
        if (fd_ < 0 || ::fstat(fd_, &status) != 0) throw std::runtime_error("cannot map " + path);
        size_ = static_cast<std::size_t>(status.st_size);
        void* bytes = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (bytes == MAP_FAILED) throw std::runtime_error("cannot map " + path);
        bytes_ = static_cast<char*>(bytes);
        for (std::size_t page = 0; page < size_; page += 4096) {
            volatile char* byte = bytes_ + page;
            *byte = *byte;
        }
    }
    ~DirtyMapping() {
        ::munmap(bytes_, size_);
        ::close(fd_);
    }
    DirtyMapping(const DirtyMapping&) = delete;
    DirtyMapping& operator=(const DirtyMapping&) = delete;

    // Makes the file hold `content` (of the file's size).
    void show(const std::string& content) {
        ASSERT_EQ(content.size(), size_);
        std::memcpy(bytes_, content.data(), size_);
    }

private:
    int fd_ = -1;
    std::size_t size_ = 0;
    char* bytes_ = nullptr;
};

// The identity a request and a job compare: the file, its size and both times.
std::string identityOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return "gone";
    return std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
           std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
           std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ctim.tv_sec) +
           "." + std::to_string(status.st_ctim.tv_nsec);
}

// How a file is made to show another content.
enum class Swap { inPlace, byRename, bySymlink };

class ContentBinding : public MetadataFixture {
protected:
    // Makes `relPath` show the content of the file `version` (below the web root): its bytes
    // written over the file's (the same inode), a copy renamed over it, or the symbolic link
    // `relPath` pointed at it (a new link renamed over the old one).
    void show(Swap how, const std::string& relPath, const std::string& version) {
        const std::string path = abs(relPath);
        switch (how) {
            case Swap::inPlace:
                root_.write(relPath, readFile(abs(version)));
                return;
            case Swap::byRename:
                renameOver(root_.write(relPath + ".tmp", readFile(abs(version))), path);
                return;
            case Swap::bySymlink:
                ASSERT_EQ(::symlink(version.c_str(), (path + ".tmp").c_str()), 0) << path;
                renameOver(path + ".tmp", path);
                return;
        }
    }

    std::vector<int> bothPorts() const { return {server_->port(), other_->port()}; }

    // Round `number`'s file and its two versions A and B, written as files of `size` that
    // differ in every MiB: "cur<number>.bin", "a<number>.bin", "b<number>.bin".
    struct Versions {
        std::string file, a, b;
    };
    Versions writeVersions(unsigned number, std::int64_t size) {
        const std::string n = std::to_string(number);
        Versions names{"cur" + n + ".bin", "a" + n + ".bin", "b" + n + ".bin"};
        writeMarkedFile(abs(names.a), size, 2 * number);
        writeMarkedFile(abs(names.b), size, 2 * number + 1);
        return names;
    }

    // Holds the one worker (behind `proxy`) at block 0 of a file of its own, then requests
    // `file`, whose answer must list `expected`'s digests or "pending", so that its job waits
    // behind the held one, and then a third file, whose job waits behind that. Returns the third
    // file's name: its status "done" tells that the job of `file` has ended.
    std::string queueBehindAHeldJob(HoldingRedisProxy& proxy, unsigned number,
                                    const std::string& file, const BlockDigests& expected) {
        const std::string blocker = "blocker" + std::to_string(number);
        const std::string after = "after" + std::to_string(number);
        root_.write(blocker, "blocker");
        root_.write(after, "after");
        proxy.hold(workerAtBlock(blockKey(blocker), "0"));
        get("/kelm/" + blocker);
        EXPECT_TRUE(proxy.waitUntilHeld());
        EXPECT_GE(checkMetadata(get("/kelm/" + file).body, file, expected), 0);
        get("/kelm/" + after);
        return after;
    }
};

// An upload still being written when its first request comes: the request finds the file's
// size, the rest of the file arrives, and only then is the file read for its digest. The proxy
// holds the request at its first command on the file's digest key (the step between the two)
// until the rest has arrived; a server that names that key nowhere is let go at once. A part
// that ends inside a block shows whether the blocks are cut at the size of what was read: cut
// at the part's size, the last of them would get the digest of a piece of its block.
TEST_F(ContentBinding, AFileThatGrowsUnderItsFirstRequestEndsHashedWhole) {
    struct Case {
        const char* name;
        std::int64_t firstPart;
        bool appended;  // the rest written in place, else the whole file renamed over the part
    };
    const std::vector<Case> cases = {
        {"the rest appended in place", 4 * mebibyte, true},
        {"the whole file renamed over the part", 4 * mebibyte, false},
        {"the rest appended to a part that ends inside a block", 4 * mebibyte + 300'000, true},
        {"the whole file renamed over a part that ends inside a block", 4 * mebibyte + 300'000,
         false},
    };
    redis_ = std::make_unique<RedisServer>();
    HoldingRedisProxy proxy(redis_->port());
    startBehind(proxy, mebibyte, 1);
    unsigned number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "upload" + std::to_string(++number) + ".bin";
        const std::string whole = patternContent(5'500'000, number);
        const auto firstPart = static_cast<std::size_t>(c.firstPart);
        root_.write(name, whole.substr(0, firstPart));
        proxy.hold(commandNaming(digestKey(name)));
        std::atomic<bool> answered{false};
        std::thread first([&] {
            EXPECT_EQ(get("/kelm/" + name).status, 200);
            answered = true;
        });
        while (!answered && !proxy.waitUntilHeld(std::chrono::milliseconds(20))) {
        }
        if (c.appended) {
            writeAt(abs(name), c.firstPart, whole.substr(firstPart));
        } else {
            renameOver(root_.write(name + ".part", whole), abs(name));
        }
        proxy.release();
        first.join();
        EXPECT_TRUE(expectHashedInTime({server_->port()}, name, blockDigestsOf(whole, mebibyte)));
    }
}

// The same upload as it comes, polled by 12 clients while its rest is written, at once or in
// chunks: what they are answered meanwhile is not looked at, but once the writes have stopped
// and the answers under way are in, the file must end listing all of its blocks with their own
// digests.
TEST_F(ContentBinding, AnUploadPolledWhileItIsWrittenEndsHashedWhole) {
    struct Case {
        const char* name;
        std::size_t chunk;
        std::chrono::milliseconds pause;
    };
    const std::vector<Case> cases = {
        {"the rest in one write", 5'500'000, std::chrono::milliseconds(0)},
        {"the rest in chunks of 64 KiB", 65536, std::chrono::milliseconds(2)},
    };
    constexpr int clients = 12;
    start(mebibyte, 1);
    unsigned number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "upload" + std::to_string(++number) + ".bin";
        const std::string whole = patternContent(5'500'000, 10 + number);
        root_.write(name, whole.substr(0, 4 * mebibyte));
        std::atomic<bool> written{false};
        std::vector<std::thread> polling;
        for (int i = 0; i < clients; ++i) {
            polling.emplace_back([&] {
                while (!written) get("/kelm/" + name);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (std::size_t at = 4 * mebibyte; at < whole.size(); at += c.chunk) {
            writeAt(abs(name), static_cast<std::int64_t>(at), whole.substr(at, c.chunk));
            std::this_thread::sleep_for(c.pause);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        written = true;
        for (std::thread& thread : polling) thread.join();
        EXPECT_TRUE(expectHashedInTime({server_->port()}, name, blockDigestsOf(whole, mebibyte)));
    }
}

// A request stores the digest of content A and queues its job, which waits behind another
// file's; meanwhile the file shows content B, the job runs over B, and then the file shows A
// again (a release rolled back, a restore from a backup). No request ever saw B: from then on
// every answer, on both servers, lists A's digests or "pending".
TEST_F(ContentBinding, AJobThatHashedContentNoRequestSawLeavesNoDigestOnceTheFileIsBack) {
    struct Case {
        const char* name;
        Swap how;
        std::int64_t size;
    };
    const std::vector<Case> cases = {
        {"8 MiB, rewritten in place", Swap::inPlace, 8 * mebibyte},
        {"8 MiB, replaced by a rename", Swap::byRename, 8 * mebibyte},
        {"8 MiB, a symbolic link flipped", Swap::bySymlink, 8 * mebibyte},
        {"110 MiB, a symbolic link flipped", Swap::bySymlink, 110 * mebibyte},
    };
    redis_ = std::make_unique<RedisServer>();
    HoldingRedisProxy proxy(redis_->port());
    startBehind(proxy, mebibyte, 1);
    startOther(1);
    unsigned number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [file, a, b] = writeVersions(++number, c.size);
        show(c.how, file, a);
        const BlockDigests ofA = digestsOf(a);

        const std::string after = queueBehindAHeldJob(proxy, number, file, ofA);
        show(c.how, file, b);
        proxy.release();
        ASSERT_TRUE(waitForValue(statusKey(after), "done", settleTimeout));
        show(c.how, file, a);
        for (int port : bothPorts()) EXPECT_TRUE(expectHashedInTime({port}, file, ofA));
    }
}

// A symbolic link flipped between a file under 100 MiB and one of 100 MiB or more: a request
// whose status read found the small file and whose open found the large one must not read it.
// No whole-file digest other than the small file's ever reaches Redis (neither as the file's
// digest key nor as a record "sha1 ..."), and the large file takes the large file's road with
// the identity of what was opened, so its digests stand under its host line. The flip comes
// while the request is held at its first command on the file's digest key, which it sends
// between the status read and the open: first for a file never asked for, then for one hashed
// while it was the small file; then four pollers ask while the link flips back and forth.
TEST_F(ContentBinding, ARequestNeverReadsAFileOf100MiBOrMore) {
    struct Case {
        const char* name;
        bool hashedSmallFirst;
    };
    const std::vector<Case> cases = {
        {"a file never asked for", false},
        {"a file hashed while it was the small one", true},
    };
    const std::string smallContent = patternContent(50 * mebibyte, 1);
    root_.write("small.bin", smallContent);
    writeMarkedFile(abs("large.bin"), 100 * mebibyte, 2);  // the smallest size never read
    const BlockDigests ofSmall = blockDigestsOf(smallContent, 8 * mebibyte);
    const BlockDigests ofLarge = blockDigestsOfFile(abs("large.bin"), 8 * mebibyte);
    const std::string smallDigest = referenceSha1(smallContent);

    redis_ = std::make_unique<RedisServer>();
    HoldingRedisProxy proxy(redis_->port());
    // Counts every command that carries another whole-file digest than the small file's: a
    // value of the file's digest key, or a record line of a small file. It never holds.
    std::atomic<int> carried{0};
    proxy.holdAlso([&, key = digestKey("cur")](const std::vector<std::string>& args) {
        const bool namesKey = std::find(args.begin(), args.end(), key) != args.end();
        for (const std::string& arg : args) {
            const bool digestValue = namesKey && arg.size() == 40 &&
                                     std::ranges::all_of(arg, [](char c) {
                                         return std::isdigit(static_cast<unsigned char>(c)) ||
                                                (c >= 'a' && c <= 'f');
                                     });
            const bool smallRecord = arg.starts_with("sha1 ");
            if ((digestValue && arg != smallDigest) ||
                (smallRecord && arg != "sha1 " + smallDigest)) {
                ++carried;
                return false;
            }
        }
        return false;
    });
    startBehind(proxy, 8 * mebibyte, 1);
    const auto expectLargeFileRoad = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(carried.load(), 0);
        EXPECT_TRUE(expectHashedInTime({server_->port()}, "cur", ofLarge));
        ASSERT_TRUE(waitForValue(statusKey("cur"), "done", settleTimeout));
        const auto record = contentRecordOf(blockKey("cur"));
        EXPECT_TRUE(record && record->starts_with("id ")) << record.value_or("no record");
        EXPECT_EQ(carried.load(), 0);
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        command({"FLUSHALL"});
        show(Swap::bySymlink, "cur", "small.bin");
        if (c.hashedSmallFirst) {
            ASSERT_TRUE(expectHashedInTime({server_->port()}, "cur", ofSmall));
            ASSERT_TRUE(waitForValue(statusKey("cur"), "done", settleTimeout));
        }
        const std::size_t hold = proxy.holdAlso(commandNaming(digestKey("cur")));
        Answer answer;
        std::thread request([&] { answer = get("/kelm/cur"); });
        const bool held = proxy.waitUntilHeld(hold);
        EXPECT_TRUE(held);
        show(Swap::bySymlink, "cur", "large.bin");
        proxy.release(hold);
        request.join();
        if (!held) continue;
        EXPECT_GE(checkMetadata(answer.body, "the request held at the flip", ofLarge), 0);
        // Nothing stands for the large content under the digest key: it was never stored, or
        // it went with the small file's keys.
        EXPECT_EQ(getKey(digestKey("cur")), std::nullopt);
        expectLargeFileRoad("after the held request");
    }

    std::atomic<bool> flipping{true};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 4; ++i) {
        pollers.emplace_back([&] {
            while (flipping) EXPECT_EQ(get("/kelm/cur").status, 200);
        });
    }
    for (int flip = 0; flip < 20; ++flip) {
        show(Swap::bySymlink, "cur", flip % 2 == 0 ? "small.bin" : "large.bin");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    flipping = false;
    for (std::thread& poller : pollers) poller.join();
    expectLargeFileRoad("after the pollers");
}

// A file of 100 MiB or more, hashed through one server, then replaced by another of the same
// size where no server saw it: while no server ran, or before the other server (on the same
// Redis and web root) was ever asked for it. The server asked next answers the new content's
// digests.
TEST_F(ContentBinding, ALargeFileReplacedWhereNoServerSawItIsHashedAnew) {
    struct Case {
        const char* name;
        bool restart;  // the first server stopped meanwhile and asked again, else the other asked
    };
    const std::vector<Case> cases = {
        {"replaced while no server ran", true},
        {"replaced before the other server saw it", false},
    };
    start(8 * mebibyte, 1);
    startOther(1);
    unsigned number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "f" + std::to_string(++number) + ".bin";
        writeMarkedFile(abs(name), 110 * mebibyte, 2 * number);
        ASSERT_TRUE(expectHashedInTime({server_->port()}, name, digestsOf(name)));

        if (c.restart) server_.reset();
        writeMarkedFile(abs(name + ".new"), 110 * mebibyte, 2 * number + 1);
        renameOver(abs(name + ".new"), abs(name));
        if (c.restart) start(8 * mebibyte, 1);
        const int asked = c.restart ? server_->port() : other_->port();
        EXPECT_TRUE(expectHashedInTime({asked}, name, digestsOf(name)));
    }
}

// Redis saves a snapshot of a hashed file's keys; then block 0 of the file changes, both
// servers see it and the file is hashed anew; then Redis crashes and reloads the snapshot.
// What it holds now describes the old content, and must not be answered for the file as it is.
TEST_F(ContentBinding, DigestsOfAnOlderRedisSnapshotAreNotAnsweredForTheFileAsItIsNow) {
    struct Case {
        const char* name;
        std::int64_t size;
    };
    const std::vector<Case> cases = {
        {"a file of 110 MiB", 110 * mebibyte},
        {"a file of 5 MiB", 5 * mebibyte},
    };
    start(mebibyte, 1);
    startOther(1);
    unsigned number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "f" + std::to_string(++number) + ".bin";
        writeMarkedFile(abs(name), c.size, number);
        ASSERT_TRUE(expectHashedInTime(bothPorts(), name, digestsOf(name)));
        redis_->save();

        writeAt(abs(name), 0, patternContent(4096, 100 + number));
        const BlockDigests changed = digestsOf(name);
        ASSERT_TRUE(expectHashedInTime(bothPorts(), name, changed));

        redis_->restartFromSnapshot();
        for (int port : bothPorts()) EXPECT_TRUE(expectHashedInTime({port}, name, changed));
    }
}

// Keys of a hashed file partly lost or spoilt (evicted under allkeys-lru, restored from
// elsewhere, deleted or set by hand): block digests left without the file's status while the
// file changed describe content that is gone; a status "done" left without the block digests
// leaves nothing to answer; and a stored value that is no digest as workers store them (40
// lowercase hexadecimal digits) is never one. None of it may be answered as the file's digests,
// and the file must not stay pending.
TEST_F(ContentBinding, AFileWhoseKeysWerePartlyLostOrSpoiltEndsWithItsOwnDigests) {
    struct Case {
        std::string name;
        std::function<void(const std::string& relPath)> damage;
    };
    const auto changeBlock0 = [&](const std::string& relPath) {
        writeAt(abs(relPath), 0, patternContent(4096, 1000));
    };
    std::vector<Case> cases = {
        {"changed, its status and whole-file digest lost",
         [&](const std::string& relPath) {
             changeBlock0(relPath);
             for (const std::string& key : {statusKey(relPath), digestKey(relPath)}) {
                 command({"DEL", key});
             }
         }},
        {"changed, every key but its block digests lost",
         [&](const std::string& relPath) {
             changeBlock0(relPath);
             for (const std::string& key : {statusKey(relPath), digestKey(relPath),
                                            generationKey(relPath), leaseKey(relPath)}) {
                 command({"DEL", key});
             }
         }},
        {"its block digests deleted",
         [&](const std::string& relPath) { command({"DEL", blockKey(relPath)}); }},
        {"its block digests made a string, asked for, then deleted",
         [&](const std::string& relPath) {
             command({"SET", blockKey(relPath), "not a hash"});
             EXPECT_GE(checkMetadata(get("/kelm/" + relPath).body, relPath, digestsOf(relPath)), 0);
             command({"DEL", blockKey(relPath)});
         }},
    };
    std::string upper = referenceSha1("other bytes");
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string hex = referenceSha1("more bytes");
    const std::vector<std::pair<std::string, std::string>> noDigests = {
        {"not hexadecimal", "zzz"},
        {"of 40 uppercase hexadecimal digits", upper},
        {"of 39 hexadecimal digits", hex.substr(1)},
        {"of 41 hexadecimal digits", hex + "0"},
        {"empty", ""},
        {"not text", "\xff\xfe"},
    };
    for (const auto& [what, value] : noDigests) {
        cases.push_back({"block 1's value " + what, [&, value](const std::string& relPath) {
                             command({"HSET", blockKey(relPath), "1", value});
                         }});
    }

    start(mebibyte, 1);
    unsigned number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "f" + std::to_string(++number) + ".bin";
        root_.write(name, patternContent(3 * mebibyte - 100, number));
        ASSERT_TRUE(expectHashedInTime({server_->port()}, name, digestsOf(name)));
        ASSERT_TRUE(waitForValue(statusKey(name), "done"));

        c.damage(name);
        EXPECT_TRUE(expectHashedInTime({server_->port()}, name, digestsOf(name)));
    }
}

// A file shows content B while its job waits or runs, and then A again, as its request saw it.
// B came in a way its times may not show (through a shared mapping whose pages were dirty
// already: the job's check of the file's identity sees nothing), or one they show (the file
// shrunk, written in place, replaced by a rename); A came back the same way or another. Whatever
// the job stored of B must not outlive it: from then on every answer lists A's digests or
// "pending", and within a bounded time none is pending.
TEST_F(ContentBinding, AJobWhoseFileShowedOtherContentLeavesNoDigestOfItOnceTheFileIsBack) {
    enum class When { waiting, running };  // the job in the channel, or held at block 2
    enum class Show { mapping, inPlace, byRename, shrunk };
    struct Case {
        const char* name;
        std::int64_t size;
        When when;
        Show b;  // how B shows
        Show a;  // how A shows again
    };
    const std::vector<Case> cases = {
        {"waiting; B and A back through the mapping", 8 * mebibyte, When::waiting, Show::mapping,
         Show::mapping},
        {"waiting; B through the mapping, A written back", 8 * mebibyte, When::waiting,
         Show::mapping, Show::inPlace},
        {"waiting; B through the mapping, A renamed back", 8 * mebibyte, When::waiting,
         Show::mapping, Show::byRename},
        {"running; B and A back through the mapping", 8 * mebibyte, When::running, Show::mapping,
         Show::mapping},
        {"running; shrunk, A written back", 8 * mebibyte, When::running, Show::shrunk,
         Show::inPlace},
        {"running; B and A back written in place", 8 * mebibyte, When::running, Show::inPlace,
         Show::inPlace},
        {"running; B and A back renamed over it", 8 * mebibyte, When::running, Show::byRename,
         Show::byRename},
        {"running; 110 MiB, B and A back written in place", 110 * mebibyte, When::running,
         Show::inPlace, Show::inPlace},
    };
    redis_ = std::make_unique<RedisServer>();
    HoldingRedisProxy proxy(redis_->port());
    startBehind(proxy, mebibyte, 1);
    unsigned number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [file, a, b] = writeVersions(++number, c.size);
        const std::string contentA = readFile(abs(a)), contentB = readFile(abs(b));
        root_.write(file, contentA);
        const BlockDigests ofA = digestsOf(a);
        std::unique_ptr<DirtyMapping> mapping;
        if (c.b == Show::mapping || c.a == Show::mapping) {
            mapping = std::make_unique<DirtyMapping>(abs(file));
        }
        const auto showContent = [&](Show how, const std::string& version,
                                     const std::string& content) {
            switch (how) {
                case Show::mapping: {
                    const std::string before = identityOf(abs(file));
                    mapping->show(content);
                    // Else the kernel wrote the pages back meanwhile, and the road is another.
                    EXPECT_EQ(identityOf(abs(file)), before);
                    return;
                }
                case Show::inPlace: writeAt(abs(file), 0, content); return;
                case Show::byRename: show(Swap::byRename, file, version); return;
                case Show::shrunk: resize(abs(file), c.size / 2); return;
            }
        };

        std::string after;
        if (c.when == When::waiting) {
            after = queueBehindAHeldJob(proxy, number, file, ofA);
        } else {
            proxy.hold(workerAtBlock(blockKey(file), "2"));
            EXPECT_GE(checkMetadata(get("/kelm/" + file).body, file, ofA), 0);
            ASSERT_TRUE(proxy.waitUntilHeld());
        }
        showContent(c.b, b, contentB);
        proxy.release();
        if (c.when == When::waiting) {
            ASSERT_TRUE(waitForValue(statusKey(after), "done", settleTimeout));
        } else {
            const std::string left = "fileWorker-1 found " + abs(file) + " changed since it was";
            const std::string done = "fileWorker-1 done for " + abs(file);
            const auto deadline = std::chrono::steady_clock::now() + settleTimeout;
            while (server_->log().find(left) == std::string::npos &&
                   server_->log().find(done) == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        showContent(c.a, a, contentA);
        EXPECT_TRUE(expectHashedInTime({server_->port()}, file, ofA));
    }
}

}  // namespace
}  // namespace kelm::test::metadata
