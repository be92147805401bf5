// Size texts of log lines and the last component of a path.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "lib/kelm/Lib/SizeText.hpp"

namespace kelm {
namespace {

TEST(FormatFileSize, RoundsTheShortestDecimalToOneDigit) {
    const struct {
        std::int64_t count;
        const char* text;
    } cases[] = {
        {0, "<1.0 MiB"},
        {-1, "<1.0 MiB"},
        {-1048576, "<1.0 MiB"},
        {std::numeric_limits<std::int64_t>::min(), "<1.0 MiB"},
        {1048575, "<1.0 MiB"},
        {1048576, "1.0 MiB"},
        {1101004, "1.0 MiB"},
        {1101005, "1.1 MiB"},
        {1310720, "1.2 MiB"},  // exactly 1.25: the tie goes to the even decimal
        {1310721, "1.3 MiB"},
        {1415577, "1.3 MiB"},
        {1415578, "1.4 MiB"},
        {1572864, "1.5 MiB"},
        {1835008, "1.8 MiB"},  // exactly 1.75: up to the even decimal
        {2359296, "2.2 MiB"},
        {2883584, "2.8 MiB"},
        {5000000, "4.8 MiB"},
        {10433331, "9.9 MiB"},
        {10433332, "10.0 MiB"},  // the carry adds an integer digit
        {104857600, "100.0 MiB"},
        {1073741824, "1024.0 MiB"},
        {5000000000, "4768.4 MiB"},
        {9223372036854775807, "8796093022208.0 MiB"},
        // The double is 78064635824.9499969482421875; its shortest form 78064635824.95 ties
        // and goes up from the odd 9, where the exact quotient would give .9.
        {81856703574782767, "78064635825.0 MiB"},
        {2251799814471680, "2147483648.8 MiB"},  // a quarter at 2^51: .75 goes up to .8
    };
    for (const auto& c : cases) EXPECT_EQ(formatFileSize(c.count), c.text) << c.count;
}

TEST(FileNameOfPath, TextAfterTheLastSlash) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"", ""},
        {"report.pdf", "report.pdf"},
        {"/srv/files/report.pdf", "report.pdf"},
        {"dir/sub/", ""},
        {"/", ""},
        {"a//b", "b"},
        {"a//", ""},
        {"dir/..", ".."},
        {"dir\\file", "dir\\file"},
        {"docs/r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(fileNameOfPath(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace kelm
