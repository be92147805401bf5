#include "lib/kelm/Lib/BlockRanges.hpp"

namespace kelm {

std::vector<BlockRange> blockRanges(std::int64_t fileSize, std::int64_t blockSize) {
    std::vector<BlockRange> blocks;
    // A block size <= 0 would never advance; the configuration refuses it, this keeps a
    // stray call from looping.
    if (fileSize <= 0 || blockSize <= 0) return blocks;

    // Computed without fileSize + blockSize - 1, which overflows near 2^63.
    const std::int64_t count = (fileSize - 1) / blockSize + 1;
    blocks.reserve(static_cast<std::size_t>(count));
    std::int64_t first = 0;
    for (std::int64_t index = 0; index < count; ++index) {
        // fileSize - first is the number of bytes left; first + blockSize is only formed
        // when it stays below fileSize.
        const bool lastBlock = fileSize - first <= blockSize;
        const std::int64_t last = lastBlock ? fileSize - 1 : first + blockSize - 1;
        blocks.push_back(BlockRange{index, first, last});
        if (!lastBlock) first += blockSize;
    }
    return blocks;
}

}  // namespace kelm
