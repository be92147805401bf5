// Block layout of a file: exact entries for the small cases, the closed form for large ones,
// and the guards that keep a bad call from looping.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "lib/kelm/Lib/BlockRanges.hpp"

namespace kelm {
namespace {

constexpr std::int64_t mib2 = 2097152;

struct LayoutCase {
    std::int64_t fileSize;
    std::int64_t blockSize;
    std::vector<BlockRange> expected;
};

TEST(BlockRanges, ExactLayouts) {
    const std::vector<LayoutCase> cases = {
        {5242880, mib2, {{0, 0, 2097151}, {1, 2097152, 4194303}, {2, 4194304, 5242879}}},
        {4194304, mib2, {{0, 0, 2097151}, {1, 2097152, 4194303}}},
        {2097153, mib2, {{0, 0, 2097151}, {1, 2097152, 2097152}}},
        {2097152, mib2, {{0, 0, 2097151}}},
        {1, mib2, {{0, 0, 0}}},
        {1000, mib2, {{0, 0, 999}}},
        {0, mib2, {}},
        {-1, mib2, {}},
        {std::numeric_limits<std::int64_t>::min(), mib2, {}},
        {5, 1, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}},
        {9, 3, {{0, 0, 2}, {1, 3, 5}, {2, 6, 8}}},
        {std::numeric_limits<std::int64_t>::max(), std::int64_t{1} << 62,
         {{0, 0, 4611686018427387903}, {1, 4611686018427387904, 9223372036854775806}}},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
         {{0, 0, 9223372036854775806}}},
        // Guards: a block size <= 0 must not loop.
        {10, 0, {}},
        {10, -4, {}},
        {0, 0, {}},
    };
    for (const LayoutCase& c : cases) {
        EXPECT_EQ(blockRanges(c.fileSize, c.blockSize), c.expected)
            << "size " << c.fileSize << ", block size " << c.blockSize;
    }
}

// The invariants of any layout: consecutive, every block full but the last, the last
// ending at the last byte.
void expectCovers(const std::vector<BlockRange>& blocks, std::int64_t size, std::int64_t bs) {
    ASSERT_FALSE(blocks.empty());
    std::int64_t next = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const BlockRange& block = blocks[k];
        ASSERT_EQ(block.index, static_cast<std::int64_t>(k));
        ASSERT_EQ(block.firstByte, next);
        ASSERT_LE(block.firstByte, block.lastByte);
        if (k + 1 < blocks.size()) {
            ASSERT_EQ(block.lastByte - block.firstByte + 1, bs);
        }
        next = block.lastByte + 1;
    }
    EXPECT_EQ(blocks.back().lastByte, size - 1);
    EXPECT_LE(blocks.back().lastByte - blocks.back().firstByte + 1, bs);
}

TEST(BlockRanges, LargeFilesFollowTheClosedForm) {
    const std::int64_t gib100 = std::int64_t{100} << 30;
    const auto blocks = blockRanges(gib100, mib2);
    ASSERT_EQ(blocks.size(), 51200u);
    expectCovers(blocks, gib100, mib2);
    EXPECT_EQ(blocks.back(), (BlockRange{51199, gib100 - mib2, gib100 - 1}));

    for (std::int64_t size : {gib100 + 1, gib100 - 1, std::int64_t{7} * mib2 + 12345}) {
        const auto uneven = blockRanges(size, mib2);
        EXPECT_EQ(static_cast<std::int64_t>(uneven.size()), (size - 1) / mib2 + 1);
        expectCovers(uneven, size, mib2);
    }
}

}  // namespace
}  // namespace kelm
