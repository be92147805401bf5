// Status texts as stored in Redis: exact bytes in both directions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/kelm/Lib/BlockRanges.hpp"
#include "lib/kelm/Types/FileStatus.hpp"
#include "lib/kelm/Types/FillBlockParam.hpp"

namespace kelm {
namespace {

// Pins the stored text of each file status, checks that near misses of those texts parse as
// FileStatusUnknown, and checks that a FillBlockParam carries the ranges made by blockRanges.
TEST(FileStatus, TextsRoundTrip) {
    const struct {
        FileStatus status;
        const char* text;
    } cases[] = {
        {FileStatusWorking, "working"},
        {FileStatusError, "error"},
        {FileStatusDone, "done"},
        {FileStatusUnknown, "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileStatusToBytes(c.status), c.text);
        EXPECT_EQ(parseFileStatus(fileStatusToBytes(c.status)), c.status) << c.text;
    }
}

TEST(FileStatus, AnythingButTheExactBytesIsUnknown) {
    // The explicit length 5 keeps the NUL byte. As a plain literal the text would end before it,
    // become "done" and parse as FileStatusDone.
    const std::vector<std::string> texts = {"",         "Done",    "DONE", "done\n",
                                            " done",    "done ",   "workingx",
                                            "unknown",  "err",     std::string("done\0", 5)};
    for (const std::string& text : texts) {
        EXPECT_EQ(parseFileStatus(text), FileStatusUnknown) << '"' << text << '"';
    }
}

TEST(FillBlockParam, CarriesTheBlocksOfItsFile) {
    const FillBlockParam empty{"/srv/www/empty", 2097152, 0, blockRanges(0, 2097152)};
    EXPECT_TRUE(empty.blockList.empty());

    const FillBlockParam uneven{"/srv/www/f", 4, 10, blockRanges(10, 4)};
    // Ten bytes in blocks of 4 give 0-3, 4-7 and 8-9, so last bytes are inclusive and the final
    // block is short.
    ASSERT_EQ(uneven.blockList.size(), 3u);
    EXPECT_EQ(uneven.blockList.back(), (BlockRange{2, 8, 9}));
}

}  // namespace
}  // namespace kelm
