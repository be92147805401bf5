// The block count, the block size label and the digests listed for each block.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/App/App.hpp"
#include "kelm-api/App/Metadata.hpp"

namespace kelm::server {
namespace {

constexpr std::int64_t MiB = 1048576;

// The expected counts round up: a partly filled last block counts, so 2 MiB + 1 byte makes 2
// blocks and 5000000 bytes make 3, while an empty file has none.
TEST(BlockListing, CountsBlocksByFloorDivision) {
    struct Case {
        std::int64_t fileSize, blockSize, count;
    };
    // The last row guards against overflow: adding blockSize - 1 to the file size before dividing
    // would exceed the 64-bit range.
    const std::vector<Case> cases = {
        {0, 2 * MiB, 0},
        {1, 2 * MiB, 1},
        {2 * MiB, 2 * MiB, 1},
        {2 * MiB + 1, 2 * MiB, 2},
        {5000000, 2 * MiB, 3},
        {104857600, 2 * MiB, 50},
        {100LL * 1024 * MiB, 2 * MiB, 51200},
        {7, 1, 7},
        {INT64_MAX, 1, INT64_MAX},
        {INT64_MAX, INT64_MAX, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blockCountOf(c.fileSize, c.blockSize), c.count) << c.fileSize << "/" << c.blockSize;
        // The count must also match the length of the real range list. Only the small files are
        // compared, since a list of INT64_MAX one-byte blocks could not be held in memory.
        if (c.fileSize <= 1000000) {
            EXPECT_EQ(blockCountOf(c.fileSize, c.blockSize),
                      static_cast<std::int64_t>(blockRanges(c.fileSize, c.blockSize).size()));
        }
    }
}

TEST(BlockListing, LabelsTheBlockSize) {
    struct Case {
        std::int64_t blockSize;
        const char* label;
    };
    // Only exact multiples of 1048576 get the MiB form, zero and negative ones included.
    // Everything else keeps its full byte count, so one and a half MiB is "1572864B" and not a
    // rounded label.
    const std::vector<Case> cases = {
        {2097152, "2MiB"},   {1048576, "1MiB"},       {104857600, "100MiB"},
        {1572864, "1572864B"}, {1048577, "1048577B"}, {1024 * MiB, "1024MiB"},
        {1000, "1000B"},     {1, "1B"},               {0, "0MiB"},
        {-1048576, "-1MiB"}, {-5, "-5B"},
    };
    for (const Case& c : cases) EXPECT_EQ(blockSizeLabel(c.blockSize), c.label) << c.blockSize;
}

TEST(BlockListing, ListsStoredDigestsAndPendingBlocks) {
    const std::vector<BlockRange> blocks = blockRanges(25, 10);  // 0..9, 10..19, 20..24
    const std::string digest0(40, 'a');
    const std::string digest2(40, 'c');
    // A pair counts only if its field is the plain decimal index of an existing block. A leading
    // zero, a sign or a space disqualifies it, so block 1 stays pending despite the near spellings
    // of its index, and "3" is past the last of three blocks.
    const DigestPairs pairs = {
        {"2", "stale"}, {"0", digest0}, {"2", digest2},  // a later pair wins
        {"01", "x"},    {"+1", "x"},    {"-1", "x"},    {"1 ", "x"}, {" 1", "x"},
        {"3", "x"},     {"sha1", "x"},  // no such block
    };
    // Each entry is index, first byte, last byte (inclusive) and digest text. The 25 bytes end at
    // offset 24, which makes the last block shorter than the others.
    const std::vector<BlockInfo> expected = {
        {0, 0, 9, digest0}, {1, 10, 19, "pending"}, {2, 20, 24, digest2}};
    EXPECT_EQ(blocksWithDigests(blocks, pairs), expected);
}

TEST(BlockListing, AnswersOnlyDigestsAndEverythingElseAsPending) {
    // Values of 40 lowercase hexadecimal digits come back byte for byte; any other value is no
    // digest a worker stored, and the block reads "pending".
    struct Case {
        std::string value;
        bool digest;
    };
    const std::vector<Case> cases = {
        {"0123456789abcdeffedcba9876543210a5f00f5a", true},  // every digit, both halves of a byte
        {"0000000000000000000000000000000000000000", true},
        {"0123456789ABCDEFFEDCBA9876543210A5F00F5A", false},  // upper case
        {"0123456789abcdeffedcba9876543210a5f00f5g", false},  // one digit that is none
        {"0123456789abcdeffedcba9876543210a5f00f5", false},   // 39 digits
        {"0123456789abcdeffedcba9876543210a5f00f5a0", false}, // 41 digits
        {"ABCDEF", false},
        {"", false},
        {"\xff\xfe", false},
    };
    const std::vector<BlockRange> blocks = blockRanges(static_cast<std::int64_t>(cases.size()), 1);
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < cases.size(); ++i) fields.push_back(std::to_string(i));
    DigestPairs pairs;
    for (std::size_t i = 0; i < cases.size(); ++i) pairs.emplace_back(fields[i], cases[i].value);
    std::vector<BlockInfo> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto at = static_cast<std::int64_t>(i);
        expected.push_back({at, at, at, cases[i].digest ? cases[i].value : "pending"});
    }
    EXPECT_EQ(blocksWithDigests(blocks, pairs), expected);

    // A later value that is no digest takes the place of an earlier digest; the table counts
    // only digests.
    DigestTable table(2);
    table.add("0", cases[0].value);
    table.add("1", cases[1].value);
    EXPECT_TRUE(table.complete());
    table.add("0", "\xff");
    EXPECT_FALSE(table.complete());
    DigestText scratch;
    EXPECT_EQ(table.find(0, scratch), std::nullopt);
    EXPECT_EQ(table.find(1, scratch), cases[1].value);
}

TEST(BlockListing, TheAnswerWrittenBlockByBlockIsTheTextOfItsBlockList) {
    const std::vector<BlockRange> blocks = blockRanges(5000000, 2097152);
    KelmResponse fields;
    fields.ok = true;
    fields.path = "a/b";
    fields.filepath = "./a/b";
    fields.block_size = "2MiB";
    fields.file_size = 5000000;
    fields.block_count = 3;
    DigestTable table(blocks.size());
    table.add("2", std::string(40, 'a'));
    table.add("0", std::string(40, 'e'));
    const std::string text = blocksAnswerText(fields, blocks, table);

    KelmResponse listed = fields;
    listed.blocks = blocksWithDigests(blocks, table);
    EXPECT_EQ(text, kelmResponseToJson(listed));
    EXPECT_EQ(text, R"({"block_count":3,"block_size":"2MiB","blocks":[[0,0,2097151,")" +
                        std::string(40, 'e') +
                        R"("],[1,2097152,4194303,"pending"],[2,4194304,4999999,")" + std::string(40, 'a') +
                        R"("]],)"
                        R"("file_size":5000000,"filepath":"./a/b","msg":"","ok":true,"path":"a/b"})");

    table.clear();
    listed.blocks = allPendingBlocks(blocks);
    EXPECT_EQ(blocksAnswerText(fields, blocks, table), kelmResponseToJson(listed));
}

// Five bytes in blocks of three leave a short last block, 3 to 4. An empty file gives an empty
// list, not one empty block.
TEST(BlockListing, AllPendingKeepsTheRanges) {
    const std::vector<BlockInfo> expected = {{0, 0, 2, "pending"}, {1, 3, 4, "pending"}};
    EXPECT_EQ(allPendingBlocks(blockRanges(5, 3)), expected);
    EXPECT_TRUE(allPendingBlocks(blockRanges(0, 3)).empty());
}

}  // namespace
}  // namespace kelm::server
