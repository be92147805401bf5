// Block layout of a file: the one definition that the handler, the workers and the
// download client share. Pure; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace kelm {

// One block of a file: index from 0, first and last byte offset (last inclusive).
struct BlockRange {
    std::int64_t index = 0;
    std::int64_t firstByte = 0;
    std::int64_t lastByte = 0;

    friend bool operator==(const BlockRange&, const BlockRange&) = default;
};

// The blocks of a file of `fileSize` bytes cut into blocks of `blockSize` bytes: every block but
// the last holds exactly `blockSize` bytes. Empty for a size <= 0 and, as a guard, for a block
// size <= 0. Never overflows signed 64-bit arithmetic.
std::vector<BlockRange> blockRanges(std::int64_t fileSize, std::int64_t blockSize);

}  // namespace kelm
