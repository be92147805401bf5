// The environment overrides: which variable replaces which field, what counts as set, the
// numeric checks and their order.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/Cli/EnvOverrides.hpp"

namespace kelm::server {
namespace {

// The command line's record, with values that differ from every override below.
KelmConfig parsedOptions() {
    KelmConfig config;
    config.host = "::";
    config.port = 8000;
    config.redisHost = "127.0.0.1";
    config.redisPort = 6379;
    config.webRoot = ".";
    config.blockSizeInByte = 2097152;
    config.fileWorkerCount = 2;
    // No case below changes verbose, so comparing whole records also requires this true to come
    // through the overrides untouched.
    config.verbose = true;
    return config;
}

// Each case pairs an environment with the change it should cause. The expected record is the
// parsed one plus that change, and whole records are compared, so an override that also touches a
// second field fails just like one that misses its own.
TEST(EnvOverrides, SetVariablesReplaceTheirFieldsOnly) {
    struct Case {
        // A list of name and value pairs in order. Duplicate names are kept, which the cases with
        // PORT given twice depend on.
        env::Environment environment;
        // Applied to the expected record only. An empty function states that the environment must
        // leave the record as parsed.
        std::function<void(KelmConfig&)> change;
    };
    // The numbers go through the integer syntax: 0x1F90 is 4096 + 3840 + 144 = 8080, 0o17 is 8 + 7
    // = 15, and 007 stays decimal. White space is accepted before the number here, while the next
    // test refuses it after the number. Unknown names such as PATH are ignored.
    const std::vector<Case> cases = {
        {{}, [](KelmConfig&) {}},
        {{{"PATH", "/usr/bin"}, {"LOG_LEVEL", "debug"}}, [](KelmConfig&) {}},
        {{{"PORT", "9000"}}, [](KelmConfig& c) { c.port = 9000; }},
        {{{"HOST", "127.0.0.1"}}, [](KelmConfig& c) { c.host = "127.0.0.1"; }},
        {{{"REDIS_HOST", "redis.local"}}, [](KelmConfig& c) { c.redisHost = "redis.local"; }},
        {{{"REDIS_PORT", "6380"}}, [](KelmConfig& c) { c.redisPort = 6380; }},
        {{{"WEB_ROOT", "/srv/www"}}, [](KelmConfig& c) { c.webRoot = "/srv/www"; }},
        {{{"BLOCK_SIZE", "4194304"}}, [](KelmConfig& c) { c.blockSizeInByte = 4194304; }},
        {{{"WORKER", "8"}}, [](KelmConfig& c) { c.fileWorkerCount = 8; }},
        {{{"WORKER", "0"}}, [](KelmConfig& c) { c.fileWorkerCount = 0; }},   // no range check
        {{{"PORT", "-1"}}, [](KelmConfig& c) { c.port = -1; }},
        // Set to the empty text: the text fields become empty.
        {{{"HOST", ""}, {"REDIS_HOST", ""}, {"WEB_ROOT", ""}},
         [](KelmConfig& c) { c.host = c.redisHost = c.webRoot = ""; }},
        // Text values are used unchanged.
        {{{"HOST", " ::1 "}, {"WEB_ROOT", "a b/é"}}, [](KelmConfig& c) { c.host = " ::1 "; c.webRoot = "a b/é"; }},
        // The integer syntax.
        {{{"PORT", "   8080"}}, [](KelmConfig& c) { c.port = 8080; }},
        {{{"PORT", "0x1F90"}}, [](KelmConfig& c) { c.port = 8080; }},
        {{{"PORT", "0o17"}}, [](KelmConfig& c) { c.port = 15; }},
        {{{"PORT", "007"}}, [](KelmConfig& c) { c.port = 7; }},
        {{{"PORT", "- 5"}}, [](KelmConfig& c) { c.port = -5; }},
        {{{"PORT", "(8080)"}}, [](KelmConfig& c) { c.port = 8080; }},
        // The first occurrence counts, also over a malformed later one.
        {{{"PORT", "1"}, {"PORT", "2"}}, [](KelmConfig& c) { c.port = 1; }},
        {{{"PORT", "1"}, {"PORT", "x"}, {"HOST", "a"}, {"HOST", "b"}}, [](KelmConfig& c) { c.port = 1; c.host = "a"; }},
        // Names match exactly.
        {{{"port", "1"}, {"Host", "h"}, {"PORT2", "3"}, {"XPORT", "4"}, {"web_root", "w"}}, [](KelmConfig&) {}},
        {{{"HOST", "h"}, {"PORT", "1"}, {"REDIS_HOST", "r"}, {"REDIS_PORT", "2"}, {"WEB_ROOT", "w"},
          {"BLOCK_SIZE", "3"}, {"WORKER", "4"}},
         [](KelmConfig& c) {
             // With all seven variables set together, the four numbers 1 to 4 and the three
             // letters are all different, so two fields exchanged by mistake would show up.
             c.host = "h";
             c.port = 1;
             c.redisHost = "r";
             c.redisPort = 2;
             c.webRoot = "w";
             c.blockSizeInByte = 3;
             c.fileWorkerCount = 4;
         }},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that a change made by one case cannot reach the next.
        KelmConfig expected = parsedOptions();
        c.change(expected);
        auto result = applyEnvOverrides(parsedOptions(), c.environment);
        // The value may be read only when there is one, so this check ends the test on an error.
        // The streamed text is evaluated only on failure, which is the one situation where
        // result.error() may be called.
        ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(c.environment) << ": " << result.error();
        EXPECT_EQ(*result, expected) << ::testing::PrintToString(c.environment);
    }
}

// Checks the whole error text, because it repeats the variable's value unchanged, including a
// trailing space or line feed. One error is returned even when several variables are malformed.
TEST(EnvOverrides, FirstMalformedNumberEndsTheSequence) {
    struct Case {
        env::Environment environment;
        std::string error;
    };
    // Two kinds of refusal appear. "failed to parse" means that the text is no integer or does not
    // fit: 9223372036854775808 is one above the signed 64-bit maximum. "invalid" means that the
    // number was read but is not positive: ( -0x10 ) reads as -16 and is then refused, with its
    // original text in the message. That range check belongs to the BLOCK_SIZE step, so
    // BLOCK_SIZE=0 is reported before WORKER=w is looked at. A malformed first PORT is not rescued
    // by a valid second one.
    const std::vector<Case> cases = {
        {{{"PORT", "abc"}}, "failed to parse PORT from env variable: abc"},
        {{{"PORT", ""}}, "failed to parse PORT from env variable: "},
        {{{"PORT", "8080 "}}, "failed to parse PORT from env variable: 8080 "},
        {{{"PORT", "8080\n"}}, "failed to parse PORT from env variable: 8080\n"},
        {{{"PORT", "+8080"}}, "failed to parse PORT from env variable: +8080"},
        {{{"PORT", "8e3"}}, "failed to parse PORT from env variable: 8e3"},
        {{{"PORT", "80.0"}}, "failed to parse PORT from env variable: 80.0"},
        {{{"PORT", "9223372036854775808"}}, "failed to parse PORT from env variable: 9223372036854775808"},
        {{{"REDIS_PORT", ""}}, "failed to parse REDIS_PORT from env variable: "},
        {{{"WORKER", "two"}}, "failed to parse WORKER from env variable: two"},
        {{{"BLOCK_SIZE", "4M"}}, "failed to parse BLOCK_SIZE from env variable: 4M"},
        // A block size must be positive: every block computation divides by it.
        {{{"BLOCK_SIZE", "0"}}, "invalid BLOCK_SIZE from env variable: 0, block size must be a positive number of bytes"},
        {{{"BLOCK_SIZE", "-1"}}, "invalid BLOCK_SIZE from env variable: -1, block size must be a positive number of bytes"},
        {{{"BLOCK_SIZE", "( -0x10 )"}},
         "invalid BLOCK_SIZE from env variable: ( -0x10 ), block size must be a positive number of bytes"},
        // The order of the checks is PORT, REDIS_PORT, BLOCK_SIZE, WORKER, whatever the
        // order of the environment.
        {{{"WORKER", "w"}, {"PORT", "p"}}, "failed to parse PORT from env variable: p"},
        {{{"WORKER", "w"}, {"REDIS_PORT", "r"}}, "failed to parse REDIS_PORT from env variable: r"},
        {{{"WORKER", "w"}, {"BLOCK_SIZE", "0"}, {"REDIS_PORT", "1"}, {"PORT", "1"}},
         "invalid BLOCK_SIZE from env variable: 0, block size must be a positive number of bytes"},
        {{{"BLOCK_SIZE", "b"}, {"REDIS_PORT", "r"}}, "failed to parse REDIS_PORT from env variable: r"},
        {{{"PORT", "x"}, {"PORT", "1"}}, "failed to parse PORT from env variable: x"},
    };
    for (const Case& c : cases) {
        auto result = applyEnvOverrides(parsedOptions(), c.environment);
        // Ends the test if a value came back, since error() may be called only on a failed result.
        ASSERT_FALSE(result.has_value()) << ::testing::PrintToString(c.environment);
        EXPECT_EQ(result.error(), c.error);
    }
}

// Three outcomes must stay distinct: a number, a success without a number for an unset name, and
// an error for a name whose text is malformed.
TEST(EnvOverrides, LookupEnvIntTellsUnsetFromSetAndMalformed) {
    // B is set but empty, C occurs twice, and D is left out on purpose.
    const env::Environment environment = {{"A", "0x10"}, {"B", ""}, {"C", "1"}, {"C", "2"}};
    using Looked = std::expected<std::optional<std::int64_t>, std::string>;
    EXPECT_EQ(lookupEnvInt("A", environment), Looked(16));
    EXPECT_EQ(lookupEnvInt("C", environment), Looked(1));
    // nullopt inside a successful result means unset. It is no error, so a caller can keep the
    // value it already has.
    EXPECT_EQ(lookupEnvInt("D", environment), Looked(std::nullopt));
    EXPECT_EQ(lookupEnvInt("a", environment), Looked(std::nullopt));
    // Empty text counts as set and therefore as malformed, unlike the missing D. The message ends
    // right after the colon and space because the value adds nothing.
    EXPECT_EQ(lookupEnvInt("B", environment), Looked(std::unexpected("failed to parse B from env variable: ")));
}

}  // namespace
}  // namespace kelm::server
