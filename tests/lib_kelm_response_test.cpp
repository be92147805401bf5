// The metadata answer's JSON text, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "lib/kelm/Lib/BlockRanges.hpp"
#include "lib/kelm/Types/KelmResponse.hpp"

namespace kelm {
namespace {

// Fixes the exact text that the writer produces for one answer and for a list of them: sorted
// keys, no spaces, and each block as an array of four. The helper cuts fileSize into ranges with
// blockRanges, marks each as "pending" and takes block_count from the same ranges, so count and
// list agree. Its block_size text is always "2MiB", which fits the blockSize of 2097152 that the
// tests pass.
KelmResponse pendingAnswer(std::int64_t fileSize, std::int64_t blockSize) {
    KelmResponse response;
    response.ok = true;
    response.msg = "";
    response.path = "iso/zero.img";
    response.filepath = "/srv/www/iso/zero.img";
    response.block_size = "2MiB";
    response.file_size = fileSize;
    const auto ranges = blockRanges(fileSize, blockSize);
    response.block_count = static_cast<std::int64_t>(ranges.size());
    for (const BlockRange& range : ranges) {
        response.blocks.push_back({range.index, range.firstByte, range.lastByte, "pending"});
    }
    return response;
}

TEST(KelmResponseToJson, TheTwoReferenceTexts) {
    EXPECT_EQ(kelmResponseToJson(pendingAnswer(5000000, 2097152)),
              R"({"block_count":3,"block_size":"2MiB","blocks":[[0,0,2097151,"pending"],)"
              R"([1,2097152,4194303,"pending"],[2,4194304,4999999,"pending"]],)"
              R"("file_size":5000000,"filepath":"/srv/www/iso/zero.img","msg":"","ok":true,)"
              R"("path":"iso/zero.img"})");
    // The default answer stands for a failure: ok is false, msg is "error", and both numbers are
    // -1. No key is dropped for holding a default.
    EXPECT_EQ(kelmResponseToJson(defaultKelmResponse()),
              R"({"block_count":-1,"block_size":"","blocks":[],"file_size":-1,"filepath":"",)"
              R"("msg":"error","ok":false,"path":""})");
}

TEST(KelmResponseToJson, EmptyFileKeepsEveryKey) {
    // A size of 0 yields no ranges, so block_count is 0 and blocks is [], distinct from the -1 of
    // the default answer.
    KelmResponse response = pendingAnswer(0, 2097152);
    response.path = "e";
    response.filepath = "./e";
    EXPECT_EQ(kelmResponseToJson(response),
              R"({"block_count":0,"block_size":"2MiB","blocks":[],"file_size":0,)"
              R"("filepath":"./e","msg":"","ok":true,"path":"e"})");
}

TEST(KelmResponseToJson, StringsAreEscapedAndFilepathMadeValid) {
    KelmResponse response = defaultKelmResponse();
    // The literal is split after \x1b because the e that follows is a hex digit and would become
    // part of the escape.
    response.msg = "a\"b\\c\nd\x1b" "e\x08\x0c\x7f";
    response.path = "caf\xc3\xa9/x";
    response.filepath = "/srv/caf\xe9/x";  // Latin-1 byte on disk
    response.block_size = "\t";
    response.blocks.push_back({0, 0, 0, "dig\"est"});
    EXPECT_EQ(kelmResponseToJson(response),
              "{\"block_count\":-1,\"block_size\":\"\\t\",\"blocks\":[[0,0,0,\"dig\\\"est\"]],"
              "\"file_size\":-1,\"filepath\":\"/srv/caf\xef\xbf\xbd/x\","
              "\"msg\":\"a\\\"b\\\\c\\nd\\u001be\\u0008\\u000c\x7f\",\"ok\":false,"
              "\"path\":\"caf\xc3\xa9/x\"}");
}

TEST(KelmResponseToJson, IntegersAtTheEdgesOfSixtyFourBits) {
    KelmResponse response = defaultKelmResponse();
    response.file_size = std::numeric_limits<std::int64_t>::max();
    response.block_count = std::numeric_limits<std::int64_t>::min();
    // These exceed 2^53, beyond which a double no longer holds every integer; 9223372036854775806
    // would come out changed if it passed through one.
    response.blocks.push_back({1, 4611686018427387904, 9223372036854775806, "x"});
    const std::string text = kelmResponseToJson(response);
    // The comma in the searched text marks the end of the number, so extra digits would not match.
    EXPECT_NE(text.find(R"("file_size":9223372036854775807,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("block_count":-9223372036854775808,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"([[1,4611686018427387904,9223372036854775806,"x"]])"),
              std::string::npos)
        << text;
}

TEST(KelmResponseListToJson, ObjectsBetweenBrackets) {
    EXPECT_EQ(kelmResponseListToJson({}), "[]");
    const std::string one = kelmResponseToJson(defaultKelmResponse());
    // A one-byte file has a single block whose first and last byte are both 0.
    const std::string two = kelmResponseToJson(pendingAnswer(1, 2097152));
    EXPECT_EQ(kelmResponseListToJson({defaultKelmResponse()}), "[" + one + "]");
    EXPECT_EQ(kelmResponseListToJson({defaultKelmResponse(), pendingAnswer(1, 2097152)}),
              "[" + one + "," + two + "]");
}

TEST(KelmResponseToJson, ManyBlocksInOrder) {
    // The braces make the product 64-bit, since 209715200000 does not fit in 32 bits. Taking off 5
    // bytes shortens the last block without changing the count of 100000.
    const KelmResponse response = pendingAnswer(std::int64_t{100000} * 2097152 - 5, 2097152);
    ASSERT_EQ(response.blocks.size(), 100000u);
    const std::string text = kelmResponseToJson(response);
    EXPECT_NE(text.find(R"("blocks":[[0,0,2097151,"pending"],[1,2097152,4194303,"pending"],)"),
              std::string::npos);
    // Block 99999 starts at 99999 x 2097152 = 209713102848 and ends at the file size less one,
    // 209715199994. The closing brackets show that no block follows it.
    EXPECT_NE(text.find(R"(,[99999,209713102848,209715199994,"pending"]],"file_size":)"),
              std::string::npos);
}

}  // namespace
}  // namespace kelm
