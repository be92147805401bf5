// Printed forms and the reductions of a step's result.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include "lib/kelm/Utils/Utils.hpp"

namespace kelm {
namespace {

TEST(Tshow, IntegersInPlainDecimal) {
    EXPECT_EQ(tshow(0), "0");
    EXPECT_EQ(tshow(-12), "-12");
    EXPECT_EQ(tshow(2097152), "2097152");
    // The braces pick the 64-bit signed overload or instantiation explicitly; the plain literals
    // above arrive as int.
    EXPECT_EQ(tshow(std::int64_t{-2}), "-2");
    // This value has no positive counterpart in 64 bits, so printing a minus sign and then the
    // negated value would overflow.
    EXPECT_EQ(tshow(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    // Equals 2^64 - 1; a conversion through a signed 64-bit type would print -1 instead.
    EXPECT_EQ(tshow(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(tshow(std::int8_t{-128}), "-128");  // a number, not a character
    EXPECT_EQ(tshow(std::uint16_t{65535}), "65535");
}

TEST(Tshow, FileStatusesAsTheirWords) {
    EXPECT_EQ(tshow(FileStatusDone), "done");
    EXPECT_EQ(tshow(FileStatusWorking), "working");
    EXPECT_EQ(tshow(FileStatusError), "error");
    EXPECT_EQ(tshow(FileStatusUnknown), "unknown");
    // Elements are printed with the same words as single statuses, joined by a comma without a
    // space.
    EXPECT_EQ(tshow(std::vector<FileStatus>{FileStatusDone, FileStatusError}), "[done,error]");
    EXPECT_EQ(tshow(std::vector<int>{}), "[]");
}

using Result = std::expected<int, std::string>;

TEST(VoidRightM, KeepsTheErrorAndDropsTheValue) {
    const Result failed = std::unexpected(std::string("redis down"));
    const std::expected<void, std::string> fromError = voidRightM(failed);
    ASSERT_FALSE(fromError.has_value());
    EXPECT_EQ(fromError.error(), "redis down");

    // On success nothing is left to read but the success itself: the 42 has no place in a void
    // result.
    EXPECT_TRUE(voidRightM(Result(42)).has_value());
    EXPECT_EQ(voidRightM(Result(std::unexpected(std::string("moved")))).error(), "moved");
    // Value and error types are swapped here, which shows that the error type is carried over and
    // not fixed to a string.
    EXPECT_EQ(voidRightM(std::expected<std::string, int>(std::unexpected(7))).error(), 7);
}

TEST(ReplaceLeftM, ReplacesAnyErrorAndDropsTheValue) {
    const Result failed = std::unexpected(std::string("Error \"WRONGTYPE\""));
    const std::expected<void, std::string> replaced =
        replaceLeftM(failed, "get old file status failed");
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error(), "get old file status failed");

    // The replacement is ignored when there is no error to replace.
    EXPECT_TRUE(replaceLeftM(Result(1), std::string("unused")).has_value());
    // The new error may have another type than the old one: a string error "x" goes in and the int
    // 3 comes out.
    const std::expected<void, int> code =
        replaceLeftM(std::expected<std::string, std::string>(std::unexpected("x")), 3);
    EXPECT_EQ(code.error(), 3);
}

}  // namespace
}  // namespace kelm
