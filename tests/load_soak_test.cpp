// A bounded randomized soak of the block metadata, black box: two servers on one Redis and one
// web root, and rounds of random changes to a handful of files (in-place writes, appends,
// truncation, uploads polled while written, replacement by rename, copies over, rollbacks to
// earlier content in place and by rename, symlink flips, files crossing 104857600 bytes back
// and forth) interleaved with requests to both servers, some at once, server restarts, a Redis
// restarted from a snapshot older than the files, and a file's keys deleted as an eviction
// would. Each round ends with a quiet phase: nothing changes any more, every path is polled on
// both servers until no block is pending, and every answer must hold exactly the size, block
// count and block digests of the file's bytes on disk.
//
// The operations follow a seeded generator: a seed replays the same operations (their timing
// varies). The seed is fixed unless KELM_SOAK_SEED gives another; it is printed at the start and
// in every failure, with the operations of the failing round. Sanitizer builds run fewer rounds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/io/UniqueFd.hpp"
#include "tests/load_fixture.hpp"
#include "tests/support/RedisServer.hpp"

namespace kelm::test::load {
namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kBlockSize = kMiB;
constexpr std::string_view kBlockSizeLabel = "1MiB";
// Files of this size or more are never read by a request: their change shows only in their
// identity (device, inode, size, modification and change time).
constexpr std::int64_t kReadLimit = 104857600;
constexpr std::uint64_t kDefaultSeed = 1;
constexpr int kOperationsPerRound = 40;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRounds = 6;
constexpr std::chrono::seconds kSettleBound{180};
#else
constexpr int kRounds = 24;
constexpr std::chrono::seconds kSettleBound{45};
#endif

// The generator's draws. below() is a plain modulo (its bias is of no matter here) so that a
// seed gives the same operations with every standard library, which the standard
// distributions do not promise.
class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}

    std::uint64_t below(std::uint64_t count) { return engine_() % count; }
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low + 1)));
    }
    bool percent(int chance) { return below(100) < static_cast<std::uint64_t>(chance); }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }
    std::string bytes(std::int64_t count) {
        std::string out(static_cast<std::size_t>(count), '\0');
        for (std::size_t i = 0; i < out.size(); i += 8) {
            const std::uint64_t word = engine_();
            std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, out.size() - i));
        }
        return out;
    }

private:
    std::mt19937_64 engine_;
};

// ---- Files ----

void require(bool done, const std::string& what) {
    if (!done) throw std::system_error(errno, std::generic_category(), what);
}

io::UniqueFd openFile(const std::string& path, int flags) {
    io::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    require(static_cast<bool>(fd), "open " + path);
    return fd;
}

void writeAt(int fd, std::string_view bytes, std::int64_t offset, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        require(wrote > 0, "write " + path);
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        offset += wrote;
    }
}

std::int64_t sizeOf(const std::string& path) {
    struct stat status {};
    require(::stat(path.c_str(), &status) == 0, "stat " + path);
    return status.st_size;
}

void truncateTo(const std::string& path, std::int64_t size) {
    require(::truncate(path.c_str(), size) == 0, "truncate " + path);
}

// Copies the bytes of `from` onto `to` (created, or truncated and rewritten in place): only its
// data extents, the holes left as holes, so a sparse file of 100 MiB costs what its data does.
void copyBytes(const std::string& from, const std::string& to) {
    const io::UniqueFd in = openFile(from, O_RDONLY);
    const io::UniqueFd out = openFile(to, O_WRONLY | O_CREAT | O_TRUNC);
    const std::int64_t size = sizeOf(from);
    std::string buffer(static_cast<std::size_t>(kMiB), '\0');
    for (off_t data = ::lseek(in.get(), 0, SEEK_DATA); data >= 0 && data < size;
         data = ::lseek(in.get(), data, SEEK_DATA)) {
        const off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
        while (data < hole) {
            const ssize_t got = ::pread(in.get(), buffer.data(),
                                        static_cast<std::size_t>(std::min<off_t>(kMiB, hole - data)), data);
            require(got > 0, "read " + from);
            writeAt(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)), data, to);
            data += got;
        }
    }
    require(::ftruncate(out.get(), size) == 0, "truncate " + to);
}

// What the bytes on disk say a metadata answer must hold: the size and every block's SHA-1.
struct Reference {
    std::int64_t size = 0;
    std::vector<std::string> digests;
};

Reference referenceOf(const std::string& path) {
    const io::UniqueFd fd = openFile(path, O_RDONLY);
    Reference reference{sizeOf(path), {}};
    std::string block;
    for (std::int64_t first = 0; first < reference.size; first += kBlockSize) {
        block.resize(static_cast<std::size_t>(std::min(kBlockSize, reference.size - first)));
        for (std::size_t got = 0; got < block.size();) {
            const ssize_t read = ::pread(fd.get(), block.data() + got, block.size() - got,
                                         first + static_cast<std::int64_t>(got));
            require(read > 0, "read " + path);
            got += static_cast<std::size_t>(read);
        }
        reference.digests.push_back(referenceSha1(block));
    }
    return reference;
}

// ---- Answers ----

std::int64_t pendingBlocks(const KelmResponse& answer) {
    return std::count_if(answer.blocks.begin(), answer.blocks.end(),
                         [](const BlockInfo& block) { return block.digest == "pending"; });
}

// A metadata answer read back, or what came instead of one.
std::expected<KelmResponse, std::string> metadataOf(int port, const std::string& path) {
    auto response = tryGet(port, "/kelm/" + path);
    if (!response) return std::unexpected("no answer: " + response.error());
    if (response->status != 200) {
        return std::unexpected("status " + std::to_string(response->status) + ": " + response->body.substr(0, 200));
    }
    auto answer = kelmResponseFromJsonText(response->body);
    if (!answer) return std::unexpected("not a metadata answer: " + response->body.substr(0, 200));
    if (!answer->ok) return std::unexpected("ok false: " + answer->msg);
    return *answer;
}

// The one-line form of an answer in the list of operations.
std::string summaryOf(const std::expected<KelmResponse, std::string>& answer) {
    if (!answer) return answer.error();
    return std::to_string(answer->file_size) + " bytes, " + std::to_string(pendingBlocks(*answer)) +
           " of " + std::to_string(answer->blocks.size()) + " blocks pending";
}

// What is wrong with a complete answer for the file `path`; empty when it is right.
std::string mismatchOf(const KelmResponse& answer, const std::string& path,
                       const std::string& webRoot, const Reference& reference) {
    const auto blockCount = static_cast<std::int64_t>(reference.digests.size());
    if (answer.path != path || answer.filepath != webRoot + "/" + path ||
        answer.block_size != kBlockSizeLabel) {
        return "answered path \"" + answer.path + "\", filepath \"" + answer.filepath +
               "\", block size \"" + answer.block_size + "\"";
    }
    if (answer.file_size != reference.size || answer.block_count != blockCount ||
        static_cast<std::int64_t>(answer.blocks.size()) != blockCount) {
        return "answered file_size " + std::to_string(answer.file_size) + ", block_count " +
               std::to_string(answer.block_count) + " and " + std::to_string(answer.blocks.size()) +
               " blocks; the file has " + std::to_string(reference.size) + " bytes, " +
               std::to_string(blockCount) + " blocks";
    }
    std::string first;
    int wrong = 0;
    for (std::int64_t i = 0; i < blockCount; ++i) {
        const BlockInfo& block = answer.blocks[static_cast<std::size_t>(i)];
        const std::int64_t firstByte = i * kBlockSize;
        const std::int64_t lastByte = std::min(firstByte + kBlockSize, reference.size) - 1;
        const std::string& expected = reference.digests[static_cast<std::size_t>(i)];
        if (block.index == i && block.firstByte == firstByte && block.lastByte == lastByte &&
            block.digest == expected) {
            continue;
        }
        if (wrong++ == 0) {
            first = "block " + std::to_string(i) + " answered [" + std::to_string(block.index) + ", " +
                    std::to_string(block.firstByte) + ", " + std::to_string(block.lastByte) + ", " +
                    block.digest + "], the file's bytes give [" + std::to_string(i) + ", " +
                    std::to_string(firstByte) + ", " + std::to_string(lastByte) + ", " + expected + "]";
        }
    }
    if (wrong > 1) first += " (and " + std::to_string(wrong - 1) + (wrong == 2 ? " more block)" : " more blocks)");
    return first;
}

// ---- The soak ----

enum class Operation {
    request, burst, pause, writeInPlace, append, truncate, upload, renameOver, copyOver,
    rollbackInPlace, rollbackByRename, flipLink, crossLimit, evict, restartServer, saveRedis,
    restartRedis,
};

struct Weighted {
    Operation operation;
    int weight;
};

constexpr std::array kWeights = {
    Weighted{Operation::request, 20},         Weighted{Operation::burst, 8},
    Weighted{Operation::pause, 8},            Weighted{Operation::writeInPlace, 8},
    Weighted{Operation::append, 4},           Weighted{Operation::truncate, 4},
    Weighted{Operation::upload, 4},           Weighted{Operation::renameOver, 4},
    Weighted{Operation::copyOver, 3},         Weighted{Operation::rollbackInPlace, 5},
    Weighted{Operation::rollbackByRename, 5}, Weighted{Operation::flipLink, 5},
    Weighted{Operation::crossLimit, 5},       Weighted{Operation::evict, 6},
    Weighted{Operation::restartServer, 3},    Weighted{Operation::saveRedis, 2},
    Weighted{Operation::restartRedis, 2},
};

struct Link {
    std::string name;
    std::array<std::string, 2> targets;
};

struct Endpoint {
    std::string path;
    int server = 0;
};

class Soak {
public:
    explicit Soak(std::uint64_t seed) : random_(seed), keyRoot_(realPath(root_.path())) {
        for (const std::string& name : smallFiles_) {
            writeNew(abs(name), random_.bytes(random_.between(1, 6 * kMiB)));
            saveVersion(name);
        }
        for (const std::string& name : largeFiles_) {
            writeSparse(abs(name), crossingSize());
            saveVersion(name);
        }
        for (const Link& link : links_) pointLink(link.name, link.targets[0]);
        for (int server = 0; server < 2; ++server) startServer(server);
        note("set up " + std::to_string(files().size()) + " files and " +
             std::to_string(links_.size()) + " links");
    }

    // The round's operations: drawn one by one, each done at once.
    void activePhase() {
        for (int i = 0; i < kOperationsPerRound; ++i) perform(draw());
    }

    // Polls every path on both servers until no block is pending and compares the answers with
    // the files' bytes; the problems found, one a line (empty when every answer was right).
    // The round's list of operations starts anew after it.
    std::string quietPhase() {
        std::map<std::string, Reference> references;  // by the path the links resolve to
        for (const std::string& path : paths()) {
            const std::string file = realPath(abs(path));
            if (!references.contains(file)) references.emplace(file, referenceOf(file));
        }
        const std::vector<Endpoint> endpoints = allEndpoints();
        std::string problems;
        const auto compare = [&](const std::vector<std::expected<KelmResponse, std::string>>& answers,
                                 std::string_view when) {
            for (std::size_t i = 0; i < endpoints.size(); ++i) {
                const std::string where = endpoints[i].path + " on server " +
                                          std::to_string(endpoints[i].server) + " (" +
                                          std::string(when) + "): ";
                if (!answers[i]) {
                    problems += "  " + where + answers[i].error() + "\n";
                    continue;
                }
                const std::string wrong = mismatchOf(*answers[i], endpoints[i].path, root_.path(),
                                                     references.at(realPath(abs(endpoints[i].path))));
                if (!wrong.empty()) problems += "  " + where + wrong + "\n";
            }
        };
        compare(settledAnswers(endpoints), "first complete answer");
        // Asked once more when all have settled: the answers must stay right.
        if (problems.empty()) {
            std::vector<std::expected<KelmResponse, std::string>> again;
            for (const Endpoint& endpoint : endpoints) {
                again.push_back(metadataOf(servers_[endpoint.server]->port(), endpoint.path));
                if (again.back() && pendingBlocks(*again.back()) > 0) {
                    again.back() = std::unexpected("pending again: " + summaryOf(again.back()));
                }
            }
            compare(again, "asked again");
        }
        for (int server = 0; server < 2; ++server) {
            if (!servers_[server]->process().running()) {
                problems += "  server " + std::to_string(server) + " has ended; its standard error:\n" +
                            servers_[server]->process().err() + "\n";
            }
        }
        lastRoundOperations_ = std::move(operations_);
        operations_.clear();
        return problems;
    }

    // The operations of the round that the last quiet phase closed, one a line; or of the round
    // under way when none has closed since.
    std::string operationsText() const {
        std::string text;
        for (const std::string& line : operations_.empty() ? lastRoundOperations_ : operations_) {
            text += "  " + line + "\n";
        }
        return text;
    }

private:
    std::string abs(const std::string& name) const { return root_.path() + "/" + name; }

    std::vector<std::string> files() const {
        std::vector<std::string> all = smallFiles_;
        all.insert(all.end(), largeFiles_.begin(), largeFiles_.end());
        return all;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> all = files();
        for (const Link& link : links_) all.push_back(link.name);
        return all;
    }
    std::vector<Endpoint> allEndpoints() const {
        std::vector<Endpoint> endpoints;
        for (const std::string& path : paths()) {
            for (int server = 0; server < 2; ++server) endpoints.push_back({path, server});
        }
        return endpoints;
    }

    void note(std::string line) {
        operations_.push_back("#" + std::to_string(operations_.size() + 1) + " " + std::move(line));
    }

    // ---- The drawn operations ----

    Operation draw() {
        int total = 0;
        for (const Weighted& entry : kWeights) total += entry.weight;
        for (;;) {
            auto at = static_cast<int>(random_.below(static_cast<std::uint64_t>(total)));
            Operation drawn = kWeights.back().operation;
            for (const Weighted& entry : kWeights) {
                if (at < entry.weight) {
                    drawn = entry.operation;
                    break;
                }
                at -= entry.weight;
            }
            // A restart from the snapshot needs one, and changes made after it.
            if (drawn != Operation::restartRedis || (snapshotTaken_ && changesSinceSnapshot_ >= 3)) {
                return drawn;
            }
        }
    }

    void perform(Operation operation) {
        switch (operation) {
            case Operation::request: {
                const Endpoint endpoint = randomEndpoint();
                note("GET " + endpoint.path + " on server " + std::to_string(endpoint.server) + ": " +
                     summaryOf(metadataOf(servers_[endpoint.server]->port(), endpoint.path)));
                return;
            }
            case Operation::burst: return burst();
            case Operation::pause: {
                const auto milliseconds = random_.between(1, 250);
                std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
                note("pause " + std::to_string(milliseconds) + " ms");
                return;
            }
            case Operation::writeInPlace: {
                const std::string name = random_.pick(files());
                const std::int64_t offset = random_.between(0, std::max<std::int64_t>(sizeOf(abs(name)) - 1, 0));
                const std::string bytes = random_.bytes(random_.between(1, 256 * 1024));
                writeAt(openFile(abs(name), O_WRONLY).get(), bytes, offset, abs(name));
                return changed(name, "wrote " + std::to_string(bytes.size()) + " bytes at " +
                                         std::to_string(offset));
            }
            case Operation::append: {
                const std::string name = random_.pick(files());
                const std::string bytes = random_.bytes(random_.between(1, 3 * kMiB / 2));
                writeAt(openFile(abs(name), O_WRONLY).get(), bytes, sizeOf(abs(name)), abs(name));
                return changed(name, "appended " + std::to_string(bytes.size()) + " bytes");
            }
            case Operation::truncate: {
                const std::string name = random_.pick(files());
                const std::int64_t size = sizeOf(abs(name));
                const std::int64_t cut = random_.between(0, std::min(size, 8 * kMiB));
                truncateTo(abs(name), size - cut);
                return changed(name, "truncated by " + std::to_string(cut) + " bytes");
            }
            case Operation::upload: return upload();
            case Operation::renameOver: {
                const std::string name = random_.pick(files());
                const std::string temporary = abs("incoming");
                if (sizeOf(abs(name)) >= kReadLimit / 2) {
                    writeSparse(temporary, crossingSize());
                } else {
                    writeNew(temporary, random_.bytes(random_.between(1, 6 * kMiB)));
                }
                require(std::rename(temporary.c_str(), abs(name).c_str()) == 0, "rename over " + name);
                return changed(name, "replaced by a rename of a new file");
            }
            case Operation::copyOver: {
                const std::string name = random_.pick(files());
                std::vector<std::string> others = files();
                std::erase(others, name);
                const std::string from = random_.pick(others);
                copyBytes(abs(from), abs(name));
                return changed(name, "copied over in place from " + from);
            }
            case Operation::rollbackInPlace:
            case Operation::rollbackByRename: {
                const std::string name = random_.pick(files());
                const std::vector<std::string>& saved = versions_.at(name);
                const std::string& version = saved[random_.below(saved.size())];
                const std::string copy = std::filesystem::path(version).filename();
                if (operation == Operation::rollbackInPlace) {
                    copyBytes(version, abs(name));
                    return changed(name, "rolled back in place to the saved copy " + copy);
                }
                copyBytes(version, abs("incoming"));
                require(std::rename(abs("incoming").c_str(), abs(name).c_str()) == 0, "rename over " + name);
                return changed(name, "rolled back by a rename of the saved copy " + copy);
            }
            case Operation::flipLink: {
                const Link& link = random_.pick(links_);
                const std::string target =
                    linkTargets_.at(link.name) == link.targets[0] ? link.targets[1] : link.targets[0];
                pointLink(link.name, target);
                ++changesSinceSnapshot_;
                note("flipped " + link.name + " to " + target);
                return;
            }
            case Operation::crossLimit: {
                const std::string name = random_.pick(largeFiles_);
                const std::int64_t size = crossingSize();
                truncateTo(abs(name), size);
                std::string what = "truncated to " + std::to_string(size) + " bytes";
                if (random_.percent(50)) {
                    const std::int64_t offset = random_.between(0, size - 64 * 1024);
                    writeAt(openFile(abs(name), O_WRONLY).get(), random_.bytes(64 * 1024), offset, abs(name));
                    what += ", wrote 65536 bytes at " + std::to_string(offset);
                }
                return changed(name, what);
            }
            case Operation::evict: return evict();
            case Operation::restartServer: {
                const auto server = static_cast<int>(random_.below(2));
                servers_[server].reset();
                startServer(server);
                note("restarted server " + std::to_string(server));
                return;
            }
            case Operation::saveRedis:
                redis_.save();
                snapshotTaken_ = true;
                changesSinceSnapshot_ = 0;
                note("Redis SAVE");
                return;
            case Operation::restartRedis:
                redis_.restartFromSnapshot();
                note("Redis killed and restarted from its snapshot, " +
                     std::to_string(changesSinceSnapshot_) + " changes old");
                return;
        }
    }

    Endpoint randomEndpoint() {
        const std::string path = random_.pick(paths());
        return {path, static_cast<int>(random_.below(2))};
    }

    // Several requests at once, to random paths on both servers.
    void burst() {
        std::vector<Endpoint> endpoints(static_cast<std::size_t>(random_.between(3, 8)));
        for (Endpoint& endpoint : endpoints) endpoint = randomEndpoint();
        std::vector<std::string> outcomes(endpoints.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            threads.emplace_back([&, i, port = servers_[endpoints[i].server]->port()] {
                outcomes[i] = summaryOf(metadataOf(port, endpoints[i].path));
            });
        }
        for (std::thread& thread : threads) thread.join();
        std::string line = "at once:";
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            line += " [GET " + endpoints[i].path + " on server " + std::to_string(endpoints[i].server) +
                    ": " + outcomes[i] + "]";
        }
        note(line);
    }

    // A small file written anew in chunks, polled on either server after each chunk.
    void upload() {
        const std::string name = random_.pick(smallFiles_);
        const std::string content = random_.bytes(random_.between(1, 6 * kMiB));
        const auto chunks = static_cast<std::size_t>(random_.between(2, 5));
        const io::UniqueFd fd = openFile(abs(name), O_WRONLY | O_TRUNC);
        std::string line = "uploaded " + std::to_string(content.size()) + " bytes in " +
                           std::to_string(chunks) + " chunks:";
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            const std::size_t first = content.size() * chunk / chunks;
            const std::size_t last = content.size() * (chunk + 1) / chunks;
            writeAt(fd.get(), std::string_view(content).substr(first, last - first),
                    static_cast<std::int64_t>(first), abs(name));
            const auto server = static_cast<int>(random_.below(2));
            line += " [" + std::to_string(last) + " bytes, GET on server " + std::to_string(server) +
                    ": " + summaryOf(metadataOf(servers_[server]->port(), name)) + "]";
            std::this_thread::sleep_for(std::chrono::milliseconds(random_.between(0, 30)));
        }
        changed(name, line);
    }

    // A random non-empty subset of one path's keys deleted, as an eviction would.
    void evict() {
        const std::string path = random_.pick(paths());
        const std::string base = keyRoot_ + "/" + path;
        const std::string blocks = base + "_" + std::to_string(kBlockSize);
        const std::array<std::string, 5> keys = {base + "_sha1", blocks, blocks + "_status",
                                                 blocks + "_status_generation", blocks + "_status_lease"};
        const std::uint64_t chosen = random_.between(1, (1 << keys.size()) - 1);
        std::vector<std::string_view> command = {"DEL"};
        std::string line = "deleted the keys of " + path + ":";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (((chosen >> i) & 1) == 0) continue;
            command.push_back(keys[i]);
            line += " " + keys[i].substr(base.size());
        }
        const redis::Reply deleted = redis_.client().command(command);
        note(line + " (" + std::to_string(deleted.kind() == redis::ReplyKind::Integer ? deleted.integer() : -1) +
             " existed)");
    }

    // Notes a change of a regular file, now and then keeps its content as a version to roll back
    // to. A file of the read limit or more shows a change only by its identity: the next change
    // waits until the clock has moved on, so that no two contents share one change time.
    void changed(const std::string& name, const std::string& what) {
        const std::int64_t size = sizeOf(abs(name));
        ++changesSinceSnapshot_;
        const std::string kept = random_.percent(50) ? ", kept as " + saveVersion(name) : "";
        note(name + ": " + what + " (now " + std::to_string(size) + " bytes" + kept + ")");
        if (size >= kReadLimit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Keeps a copy of the file's content (at most six per file, a random one dropped); its name.
    std::string saveVersion(const std::string& name) {
        std::vector<std::string>& saved = versions_[name];
        if (saved.size() >= 6) saved.erase(saved.begin() + static_cast<std::ptrdiff_t>(random_.below(saved.size())));
        const std::string copy = name + "." + std::to_string(++savedCount_);
        saved.push_back(saved_.path() + "/" + copy);
        copyBytes(abs(name), saved.back());
        return copy;
    }

    // A size on either side of the read limit, its edges included.
    std::int64_t crossingSize() {
        switch (random_.below(5)) {
            case 0: return kReadLimit - 1;
            case 1: return kReadLimit;
            case 2: return kReadLimit + random_.between(1, kMiB);
            case 3: return kReadLimit - random_.between(2 * kMiB, 6 * kMiB);
            default: return kReadLimit + random_.between(2 * kMiB, 8 * kMiB);
        }
    }

    void writeNew(const std::string& path, const std::string& content) {
        writeAt(openFile(path, O_WRONLY | O_CREAT | O_TRUNC).get(), content, 0, path);
    }

    // A sparse file of `size` bytes with three random regions of 64 KiB.
    void writeSparse(const std::string& path, std::int64_t size) {
        const io::UniqueFd fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
        require(::ftruncate(fd.get(), size) == 0, "truncate " + path);
        for (int region = 0; region < 3; ++region) {
            writeAt(fd.get(), random_.bytes(64 * 1024), random_.between(0, size - 64 * 1024), path);
        }
    }

    // Points the link at `target` by a rename of a new link over it.
    void pointLink(const std::string& link, const std::string& target) {
        const std::string temporary = abs("incoming-link");
        require(::symlink(target.c_str(), temporary.c_str()) == 0, "symlink " + temporary);
        require(std::rename(temporary.c_str(), abs(link).c_str()) == 0, "rename over " + link);
        linkTargets_[link] = target;
    }

    void startServer(int server) {
        servers_[server] = std::make_unique<KelmServer>(KelmServerOptions{
            .webRoot = root_.path(), .redisPort = redis_.port(),
            .env = {"BLOCK_SIZE=" + std::to_string(kBlockSize), "WORKER=2"}});
    }

    // Every endpoint polled on a thread of its own until its answer has no pending block or the
    // bound has run out: its first complete answer, or the last thing that came instead.
    std::vector<std::expected<KelmResponse, std::string>> settledAnswers(
        const std::vector<Endpoint>& endpoints) {
        std::vector<std::expected<KelmResponse, std::string>> answers(endpoints.size(), std::unexpected(""));
        std::vector<std::thread> threads;
        const auto deadline = std::chrono::steady_clock::now() + kSettleBound;
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            threads.emplace_back([&, i, port = servers_[endpoints[i].server]->port()] {
                for (;;) {
                    auto answer = metadataOf(port, endpoints[i].path);
                    if (answer && pendingBlocks(*answer) == 0) {
                        answers[i] = std::move(answer);
                        return;
                    }
                    if (std::chrono::steady_clock::now() >= deadline) {
                        answers[i] = std::unexpected("not settled after " + std::to_string(kSettleBound.count()) +
                                                     " s: " + summaryOf(answer));
                        return;
                    }
                    std::this_thread::sleep_for(50ms);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        return answers;
    }

    const std::vector<std::string> smallFiles_ = {"s0.bin", "s1.bin", "s2.bin"};
    const std::vector<std::string> largeFiles_ = {"big0.bin", "big1.bin"};
    const std::vector<Link> links_ = {{"link0", {"s0.bin", "s1.bin"}}, {"link1", {"big0.bin", "s2.bin"}}};

    Random random_;
    TempDir root_;
    TempDir saved_;  // the versions kept to roll back to, outside the web root
    std::string keyRoot_;
    RedisServer redis_;
    std::array<std::unique_ptr<KelmServer>, 2> servers_;
    std::map<std::string, std::vector<std::string>> versions_;
    std::map<std::string, std::string> linkTargets_;
    int savedCount_ = 0;
    bool snapshotTaken_ = false;
    int changesSinceSnapshot_ = 0;
    std::vector<std::string> operations_;
    std::vector<std::string> lastRoundOperations_;
};

std::uint64_t soakSeed() {
    const char* text = std::getenv("KELM_SOAK_SEED");
    if (text == nullptr) return kDefaultSeed;
    char* end = nullptr;
    errno = 0;
    const std::uint64_t seed = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') {
        throw std::invalid_argument(std::string("KELM_SOAK_SEED is not a number: ") + text);
    }
    return seed;
}

double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

TEST(LoadSoak, EveryAnswerMatchesTheFilesBytesAfterEachQuietPhase) {
    const std::uint64_t seed = soakSeed();
    const std::string rerun = "rerun: KELM_SOAK_SEED=" + std::to_string(seed) + " <build>/tests/load_soak_test";
    std::cout << "soak seed " << seed << " (" << rerun << "), " << kRounds << " rounds" << std::endl;
    std::unique_ptr<Soak> soak;
    int round = 0;
    try {
        soak = std::make_unique<Soak>(seed);
        for (round = 1; round <= kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            soak->activePhase();
            const auto active = std::chrono::steady_clock::now();
            const std::string problems = soak->quietPhase();
            std::cout << std::fixed << std::setprecision(1) << "round " << round << " of " << kRounds
                      << ": " << kOperationsPerRound << " operations in "
                      << secondsBetween(start, active) << " s, settled in "
                      << secondsBetween(active, std::chrono::steady_clock::now()) << " s" << std::endl;
            if (!problems.empty()) {
                FAIL() << "seed " << seed << ", round " << round << " of " << kRounds
                       << ": answers after the quiet phase that are not the files' bytes:\n"
                       << problems << "operations of round " << round << ":\n"
                       << soak->operationsText() << rerun;
            }
        }
    } catch (const std::exception& error) {
        FAIL() << "seed " << seed << ", round " << round << ": " << error.what() << "\n"
               << (soak ? "operations of round " + std::to_string(round) + ":\n" + soak->operationsText() : "")
               << rerun;
    }
}

}  // namespace
}  // namespace kelm::test::load
