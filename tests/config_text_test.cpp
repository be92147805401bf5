// defaultConfig and the text form of a KelmConfig.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/Config/KelmConfig.hpp"

namespace kelm::server {
namespace {

// Checks kelmConfigToText by comparing whole strings, which fixes the field order, the separators
// and the spelling True and False. The tests start from defaultConfig and change single fields:
// numbers and booleans first, then the three text fields with characters that need escaping.
// Fields left alone also appear in the expected strings, so a changed default breaks more than the
// first test.
TEST(ConfigText, DefaultConfigInFull) {
    EXPECT_EQ(kelmConfigToText(defaultConfig()),
              "KelmConfig {host = \"0.0.0.0\", port = 8082, redisHost = \"127.0.0.1\", "
              "redisPort = 6379, webRoot = \"/nonexistent\", blockSizeInByte = 2097152, "
              "fileWorkerCount = 2, verbose = False, showVersion = False}");
}

TEST(ConfigText, NumbersAndBooleans) {
    KelmConfig config = defaultConfig();
    config.port = -1;
    config.redisPort = 0;
    config.blockSizeInByte = 9223372036854775807;
    // The lowest 64-bit value needs this subtraction, because 9223372036854775808 without its sign
    // does not fit a signed 64-bit literal.
    config.fileWorkerCount = -9223372036854775807 - 1;
    config.verbose = true;
    config.showVersion = true;
    EXPECT_EQ(kelmConfigToText(config),
              "KelmConfig {host = \"0.0.0.0\", port = -1, redisHost = \"127.0.0.1\", "
              "redisPort = 0, webRoot = \"/nonexistent\", blockSizeInByte = 9223372036854775807, "
              "fileWorkerCount = -9223372036854775808, verbose = True, showVersion = True}");
}

TEST(ConfigText, QuotedTextsEscapeQuotesBackslashesAndControlBytes) {
    struct Case {
        std::string value;
        std::string quoted;
    };
    // Control bytes without a short escape become \x and two lower-case hex digits.
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"/srv/\"www\"", "\"/srv/\\\"www\\\"\""},
        {"C:\\web", "\"C:\\\\web\""},
        {"\\\"", "\"\\\\\\\"\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
        {"/srv/caf\xC3\xA9 x", "\"/srv/caf\xC3\xA9 x\""},  // UTF-8 and spaces stay as they are
        {"'%*?[]{}", "\"'%*?[]{}\""},
    };
    for (const Case& c : cases) {
        KelmConfig config = defaultConfig();
        // All three text fields get the value, so one printed without escaping is noticed.
        config.webRoot = c.value;
        config.host = c.value;
        config.redisHost = c.value;
        EXPECT_EQ(kelmConfigToText(config),
                  "KelmConfig {host = " + c.quoted + ", port = 8082, redisHost = " + c.quoted +
                      ", redisPort = 6379, webRoot = " + c.quoted +
                      ", blockSizeInByte = 2097152, fileWorkerCount = 2, verbose = False, "
                      "showVersion = False}");
    }
}

}  // namespace
}  // namespace kelm::server
