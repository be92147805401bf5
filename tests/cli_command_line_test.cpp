// Command lines of kelm-api and what they come to: the configuration, the help screen or a
// usage error with its message.
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/Cli/Main.hpp"

namespace kelm::server {
namespace {

// Written out by hand instead of taken from the parser, so that a changed default makes the tests
// fail. The block size is 2 * 1048576, or 2M; fields not set here keep the initial values of
// KelmConfig.
KelmConfig optionDefaults() {
    KelmConfig config;
    config.host = "::";
    config.port = 8082;
    config.redisHost = "127.0.0.1";
    config.redisPort = 6379;
    config.webRoot = ".";
    config.blockSizeInByte = 2097152;
    config.fileWorkerCount = 2;
    return config;
}

std::string goldenHelp() {
    // Binary mode keeps the line ends as they are stored, since the text is compared byte for
    // byte.
    std::ifstream in(std::string(KELM_TESTDATA_DIR) + "/cli/help.txt", std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    // If the file is missing or empty, the size minus one wraps to the largest value and substr
    // gives an empty string. The comparison with the help screen then fails instead of the helper
    // throwing.
    return text.substr(0, text.size() - 1);  // without the line feed that start-up prints
}

CommandLineOutcome parse(const std::vector<std::string>& args) {
    return parseCommandLine(args, "kelm-api");
}

// Turns each of the three outcomes into text for comparisons and failure messages. The first line
// of a usage error is its message, so the tests can compare that without the usage text below it;
// for help it is the title.
std::string describe(const CommandLineOutcome& outcome) {
    if (const auto* config = std::get_if<KelmConfig>(&outcome)) return kelmConfigToText(*config);
    const std::string& screen = std::holds_alternative<HelpScreen>(outcome) ? std::get<HelpScreen>(outcome).screen
                                                                             : std::get<UsageError>(outcome).screen;
    return screen.substr(0, screen.find('\n'));
}

TEST(CommandLine, ValidCommandLinesGiveTheConfiguration) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(KelmConfig&)> change;
    };
    // Each case names only what differs from the defaults. Numbers may be hexadecimal (0x1F90 is
    // 8080) or signed inside parentheses, and an option that needs a value takes the next word
    // whatever it looks like, so --host --port sets the host. In a cluster such as -vp9000, the
    // letters after the first option with a value are that value.
    const std::vector<Case> cases = {
        {{}, [](KelmConfig&) {}},
        {{"--"}, [](KelmConfig&) {}},
        {{"--port=8083"}, [](KelmConfig& c) { c.port = 8083; }},
        {{"-p8083"}, [](KelmConfig& c) { c.port = 8083; }},
        {{"-p", "8083"}, [](KelmConfig& c) { c.port = 8083; }},
        {{"--port", "0x1F90"}, [](KelmConfig& c) { c.port = 8080; }},
        {{"--port", "-1"}, [](KelmConfig& c) { c.port = -1; }},
        {{"--port", "( - 5 )"}, [](KelmConfig& c) { c.port = -5; }},
        {{"-p", "99999"}, [](KelmConfig& c) { c.port = 99999; }},   // no range check
        {{"-h", "127.0.0.1"}, [](KelmConfig& c) { c.host = "127.0.0.1"; }},
        {{"-h127.0.0.1"}, [](KelmConfig& c) { c.host = "127.0.0.1"; }},
        {{"--host", "--port"}, [](KelmConfig& c) { c.host = "--port"; }},
        {{"--host="}, [](KelmConfig& c) { c.host = ""; }},
        {{"-vV"}, [](KelmConfig& c) { c.verbose = c.showVersion = true; }},
        {{"-vp9000"}, [](KelmConfig& c) { c.verbose = true; c.port = 9000; }},
        {{"--redis-host", "r.example", "--redis-port", "6380", "-d", "/srv/www", "-w", "8", "--verbose",
          "--version", "--"},
         [](KelmConfig& c) {
             c.redisHost = "r.example";
             c.redisPort = 6380;
             c.webRoot = "/srv/www";
             c.fileWorkerCount = 8;
             c.verbose = true;
             c.showVersion = true;
         }},
        {{"--worker=0", "--web-root="}, [](KelmConfig& c) { c.fileWorkerCount = 0; c.webRoot = ""; }},
    };
    for (const Case& c : cases) {
        // Starts from fresh defaults every time, so one case's change cannot leak into the next.
        KelmConfig expected = optionDefaults();
        c.change(expected);
        const CommandLineOutcome outcome = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<KelmConfig>(outcome)) << ::testing::PrintToString(c.args) << ": "
                                                                 << describe(outcome);
        // Compares the complete configuration, which also catches an option that changes a field
        // other than its own.
        EXPECT_EQ(std::get<KelmConfig>(outcome), expected) << ::testing::PrintToString(c.args);
    }
}

TEST(CommandLine, BlockSizeAcceptsMebibytesOnly) {
    const std::string notMiB = "option --block-size: invalid --block-size, only MiB suffix is supported, example: 2M";
    const std::string notPositive = "option --block-size: block size must be positive integer, example: 2M, 4M, 8M";
    struct Case {
        std::string value;
        std::int64_t bytes;         // 0: refused
        std::string message = {};
    };
    // The last character decides the message: if it is not M or m, the suffix is refused, which
    // covers "4M " with its trailing space. Otherwise what stands before it must be a positive
    // integer, and 4MM fails because 4M is not one. Leading zeros stay decimal, so 007M is 7 *
    // 1048576 = 7340032, while 0o10M is 8 MiB. The largest case is 2^43 MiB, or 2^63 bytes, one
    // more than a signed 64-bit integer holds; it must be refused, not wrapped.
    const std::vector<Case> cases = {
        {"4M", 4194304}, {"4m", 4194304}, {"1M", 1048576}, {"007M", 7340032},
        {"0x10m", 16777216}, {"0X10M", 16777216}, {"0o10M", 8388608},
        {"(4)M", 4194304}, {"( 4 )M", 4194304}, {" 4M", 4194304},

        {"", 0, notMiB}, {"2097152", 0, notMiB}, {"4MB", 0, notMiB}, {"4MiB", 0, notMiB},
        {"4K", 0, notMiB}, {"4M ", 0, notMiB},

        {"M", 0, notPositive}, {"0M", 0, notPositive}, {"-4M", 0, notPositive}, {"+4M", 0, notPositive},
        {"4 M", 0, notPositive}, {"1.5M", 0, notPositive}, {"1e3M", 0, notPositive}, {"4MM", 0, notPositive},
        {"0b1M", 0, notPositive}, {"8796093022208M", 0, notPositive},
    };
    for (const Case& c : cases) {
        const CommandLineOutcome outcome = parse({"--block-size", c.value});
        if (c.bytes > 0) {
            ASSERT_TRUE(std::holds_alternative<KelmConfig>(outcome)) << "`" << c.value << "': " << describe(outcome);
            EXPECT_EQ(std::get<KelmConfig>(outcome).blockSizeInByte, c.bytes) << "`" << c.value << "'";
        } else {
            ASSERT_TRUE(std::holds_alternative<UsageError>(outcome)) << "`" << c.value << "'";
            EXPECT_EQ(describe(outcome), c.message) << "`" << c.value << "'";
        }
    }
    // The same option in its form with an equals sign. Both sides are text, so a refused value
    // shows its error message in the failure instead of throwing on the wrong variant.
    EXPECT_EQ(describe(parse({"--block-size=4m"})), kelmConfigToText([] {
                  KelmConfig c = optionDefaults();
                  c.blockSizeInByte = 4194304;
                  return c;
              }()));
}

TEST(CommandLine, HelpIsShownForHelpAndForALaterShortH) {
    const std::string help = goldenHelp();
    // The short -h has two meanings: it takes a value for the host until a host has been given, by
    // either spelling, and asks for help after that. The long --help works anywhere, ignores a
    // value attached to it and stops the reading, so a bogus word after it does no harm.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"},
             {"--help", "serve"},
             {"--help", "--bogus"},
             {"--help=x"},
             {"-p", "1", "-w", "3", "--help"},
             {"--verbose", "--help", "--port", "x"},   // later words are not read
             {"-h", "127.0.0.1", "-h"},
             {"--host", "127.0.0.1", "-h", "x"},
         }) {
        const CommandLineOutcome outcome = parse(args);
        ASSERT_TRUE(std::holds_alternative<HelpScreen>(outcome)) << ::testing::PrintToString(args) << ": "
                                                                 << describe(outcome);
        EXPECT_EQ(std::get<HelpScreen>(outcome).screen, help) << ::testing::PrintToString(args);
    }
}

TEST(CommandLine, UsageErrorsNameTheFirstOffendingWord) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // An option can be used once. A second use, even under its other spelling, is reported as an
    // invalid option, and in -vv the second letter is the one named. Long names cannot be
    // shortened. After a double dash, a word with a leading dash is still called an option and
    // other words an argument. The number 9223372036854775808 is 2^63, one past the signed 64-bit
    // range, so it fails to parse, whereas 99999 is accepted as a port.
    const std::vector<Case> cases = {
        {{"-h"}, "The option `-h` expects an argument."},
        {{"-vh"}, "The option `-h` expects an argument."},
        {{"--port"}, "The option `--port` expects an argument."},
        {{"-p", "1", "--block-size"}, "The option `--block-size` expects an argument."},
        {{"--port", "x", "--help"}, "option --port: cannot parse value `x'"},
        {{"--port", "80.0"}, "option --port: cannot parse value `80.0'"},
        {{"-p", "8082 "}, "option -p: cannot parse value `8082 '"},
        {{"--port="}, "option --port: cannot parse value `'"},
        {{"-p", "9223372036854775808"}, "option -p: cannot parse value `9223372036854775808'"},
        {{"--redis-port", "x"}, "option --redis-port: cannot parse value `x'"},
        {{"-w", "two"}, "option -w: cannot parse value `two'"},
        {{"--port", "1", "--port", "2"}, "Invalid option `--port'"},
        {{"--port", "1", "-p", "2"}, "Invalid option `-p'"},
        {{"-v", "--verbose"}, "Invalid option `--verbose'"},
        {{"-vv"}, "Invalid option `-v'"},
        {{"--verbose=yes"}, "Invalid option `--verbose=yes'"},
        {{"--version=1"}, "Invalid option `--version=1'"},
        {{"--bogus"}, "Invalid option `--bogus'"},
        {{"--por", "1"}, "Invalid option `--por'"},
        {{"-x"}, "Invalid option `-x'"},
        {{"-"}, "Invalid option `-'"},
        {{"--", "--port", "1"}, "Invalid option `--port'"},
        {{"serve"}, "Invalid argument `serve'"},
        {{"--", "serve"}, "Invalid argument `serve'"},
        {{""}, "Invalid argument `'"},
        // An error wins over --version, before and after it.
        {{"--version", "--bogus"}, "Invalid option `--bogus'"},
        {{"--port", "abc", "--version"}, "option --port: cannot parse value `abc'"},
        // The reader fails before the later words are looked at.
        {{"--port", "x", "serve"}, "option --port: cannot parse value `x'"},
    };
    for (const Case& c : cases) {
        const CommandLineOutcome outcome = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<UsageError>(outcome)) << ::testing::PrintToString(c.args) << ": "
                                                                 << describe(outcome);
        // Messages name the option as the user typed it, -p or --port, so the expected text has to
        // follow the spelling in the arguments.
        EXPECT_EQ(describe(outcome), c.message) << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace kelm::server
