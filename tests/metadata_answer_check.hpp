// Checks of the metadata answer against an independent SHA-1 of a file's bytes, shared by the
// binary and the load tests: the reference digests of every block of a content or of a file on
// disk, an answer checked block by block, a block-digest hash checked whole, and test content
// that differs in every block. Pure but for the file read; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/kelm/Types/KelmResponse.hpp"
#include "platform/redis/Reply.hpp"
#include "tests/support/ReferenceSha1.hpp"

namespace kelm::test {

// The reference SHA-1 of every block of `content`.
inline std::vector<std::string> blockDigests(std::string_view content, std::int64_t blockSize) {
    std::vector<std::string> digests;
    for (std::size_t first = 0; first < content.size(); first += static_cast<std::size_t>(blockSize)) {
        digests.push_back(referenceSha1(content.substr(first, static_cast<std::size_t>(blockSize))));
    }
    return digests;
}

// What a right answer lists for a file: its size, the block size, and every block's digest.
struct BlockDigests {
    std::int64_t fileSize = 0;
    std::int64_t blockSize = 1;
    std::vector<std::string> digests;
};

inline BlockDigests blockDigestsOf(std::string_view content, std::int64_t blockSize) {
    return {static_cast<std::int64_t>(content.size()), blockSize, blockDigests(content, blockSize)};
}

// The same for the file at `path` as it is now (links followed), read one block at a time so
// that a file of hundreds of MiB is never held whole. Fails the test when it cannot be read.
inline BlockDigests blockDigestsOfFile(const std::string& path, std::int64_t blockSize) {
    BlockDigests expected{0, blockSize, {}};
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return expected;
    }
    std::string block(static_cast<std::size_t>(blockSize), '\0');
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), in.get());
        if (got == 0) break;
        expected.digests.push_back(referenceSha1(std::string_view(block).substr(0, got)));
        expected.fileSize += static_cast<std::int64_t>(got);
    }
    return expected;
}

// Checks that a block-digest hash (an HGETALL reply) holds exactly the right digest of every
// block of `content`, besides the record of what content they are of (the field "content");
// `what` names the file in the messages.
inline void expectStoredDigests(const redis::Reply& hash, std::string_view content,
                                std::int64_t blockSize, const std::string& what) {
    const std::vector<std::string> digests = blockDigests(content, blockSize);
    ASSERT_EQ(hash.size(), 2 * digests.size() + 2) << what;
    for (std::size_t f = 0; f + 1 < hash.size(); f += 2) {
        if (hash.at(f).str() == "content") continue;
        const std::size_t index = std::stoul(std::string(hash.at(f).str()));
        ASSERT_LT(index, digests.size()) << what;
        EXPECT_EQ(hash.at(f + 1).str(), digests[index]) << what << " block " << index;
    }
}

// Checks a metadata answer of a file against what it must list: ok, sizes, every block's
// range, and every digest either "pending" or the block's own. Returns the number of pending
// blocks, or -1 after reporting a failure (with `what` in the message).
inline int checkMetadata(const std::string& body, const std::string& what,
                         const BlockDigests& expected) {
    auto answer = kelmResponseFromJsonText(body);
    if (!answer) {
        ADD_FAILURE() << what << ": not a metadata answer: " << body.substr(0, 400);
        return -1;
    }
    const std::int64_t size = expected.fileSize;
    const std::int64_t blockSize = expected.blockSize;
    const std::vector<std::string>& digests = expected.digests;
    if (!answer->ok || answer->file_size != size ||
        answer->block_count != static_cast<std::int64_t>(digests.size()) ||
        answer->blocks.size() != digests.size()) {
        ADD_FAILURE() << what << ": wrong answer for a file of " << size << " bytes in "
                      << digests.size() << " blocks: " << body.substr(0, 400);
        return -1;
    }
    int pending = 0;
    for (std::size_t i = 0; i < digests.size(); ++i) {
        const BlockInfo& block = answer->blocks[i];
        const auto first = static_cast<std::int64_t>(i) * blockSize;
        if (block.index != static_cast<std::int64_t>(i) || block.firstByte != first ||
            block.lastByte != std::min(first + blockSize, size) - 1) {
            ADD_FAILURE() << what << ": block " << i << " has a wrong range";
            return -1;
        }
        if (block.digest == "pending") {
            ++pending;
        } else if (block.digest != digests[i]) {
            ADD_FAILURE() << what << ": block " << i << " digest " << block.digest
                          << " is not the content's " << digests[i];
            return -1;
        }
    }
    return pending;
}

inline int checkMetadata(const std::string& body, const std::string& what,
                         std::string_view content, std::int64_t blockSize) {
    return checkMetadata(body, what, blockDigestsOf(content, blockSize));
}

// Content that differs in every block and from file to file.
inline std::string patternContent(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : content) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return content;
}

}  // namespace kelm::test
