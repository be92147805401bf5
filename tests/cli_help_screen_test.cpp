// The help screen of kelm-api byte for byte, the usage section for short and long program
// names, and the error screen built from the same sections.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/Cli/Main.hpp"
#include "kelm-api/Cli/OptsDoc.hpp"
#include "lib/kelm/Lib/SizeText.hpp"

namespace kelm::server {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string goldenHelp() {
    return readFile(std::string(KELM_TESTDATA_DIR) + "/cli/help.txt");
}

std::string helpFor(const std::vector<std::string>& args) {
    auto outcome = parseCommandLine(args, "kelm-api");
    if (const auto* help = std::get_if<HelpScreen>(&outcome)) return help->screen;
    return "(no help screen)";
}

std::string errorFor(const std::vector<std::string>& args, std::string_view programName) {
    auto outcome = parseCommandLine(args, programName);
    if (const auto* error = std::get_if<UsageError>(&outcome)) return error->screen;
    return "(no usage error)";
}

// The usage lines of the error screen: from its third line to the next empty line.
std::string usageSection(std::string_view programName) {
    std::string screen = errorFor({"--bogus"}, programName);
    std::size_t start = screen.find("\n\n") + 2;
    return screen.substr(start, screen.find("\n\n", start) - start);
}

TEST(HelpScreen, MatchesTheGoldenFileByteForByte) {
    const std::string golden = goldenHelp();
    ASSERT_FALSE(golden.empty());
    // Start-up prints the screen followed by one line feed.
    EXPECT_EQ(helpFor({"--help"}) + "\n", golden);
}

TEST(HelpScreen, DescriptionHasThirtyLinesAndNoFinalLineFeed) {
    const std::string_view doc = optsDoc();
    EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 29);
    EXPECT_NE(doc.back(), '\n');
    EXPECT_TRUE(doc.starts_with("kelm-api is an HTTP file server"));
    EXPECT_TRUE(doc.ends_with("continue later by running the same command again."));
}

TEST(HelpScreen, UsageItemsWrapByTheProgramNamesLength) {
    EXPECT_EQ(usageSection("kelm-api"),
              "Usage: kelm-api [-h|--host HOST] [-p|--port PORT] [--redis-host REDIS_HOST]\n"
              "                [--redis-port REDIS_PORT] [-d|--web-root DIR]\n"
              "                [--block-size SIZE] [-w|--worker INT] [-v|--verbose]\n"
              "                [-V|--version]");
    EXPECT_EQ(usageSection("k"),
              "Usage: k [-h|--host HOST] [-p|--port PORT] [--redis-host REDIS_HOST]\n"
              "         [--redis-port REDIS_PORT] [-d|--web-root DIR] [--block-size SIZE]\n"
              "         [-w|--worker INT] [-v|--verbose] [-V|--version]");
    // 27 characters: 35 precede the first item, the most that still hangs below the name; the
    // third line is exactly 80 characters long.
    const std::string name27 = "kelm-api-with-a-long-name27";
    ASSERT_EQ(name27.size(), 27u);
    const std::string indent35(35, ' ');
    EXPECT_EQ(usageSection(name27),
              "Usage: " + name27 + " [-h|--host HOST] [-p|--port PORT]\n" +
              indent35 + "[--redis-host REDIS_HOST]\n" +
              indent35 + "[--redis-port REDIS_PORT] [-d|--web-root DIR]\n" +
              indent35 + "[--block-size SIZE] [-w|--worker INT]\n" +
              indent35 + "[-v|--verbose] [-V|--version]");
    // 28 characters: every line of items is indented by 9.
    const std::string name28 = "kelm-api-with-a-long-name-28";
    ASSERT_EQ(name28.size(), 28u);
    EXPECT_EQ(usageSection(name28),
              "Usage: " + name28 + "\n"
              "         [-h|--host HOST] [-p|--port PORT] [--redis-host REDIS_HOST]\n"
              "         [--redis-port REDIS_PORT] [-d|--web-root DIR] [--block-size SIZE]\n"
              "         [-w|--worker INT] [-v|--verbose] [-V|--version]");
}

TEST(HelpScreen, ErrorScreenIsMessageUsageAndDescriptionWithoutOptionList) {
    const std::string golden = goldenHelp();
    const std::size_t usage = golden.find("Usage: kelm-api");
    const std::size_t options = golden.find("\n\nAvailable options:");
    ASSERT_NE(options, std::string::npos);
    const std::string usageAndDescription = golden.substr(usage, options - usage);

    // The longest message stays on one line: error messages are never re-wrapped.
    const std::string message = "option --block-size: invalid --block-size, only MiB suffix is supported, example: 2M";
    ASSERT_EQ(message.size(), 84u);
    EXPECT_EQ(errorFor({"--block-size", "2097152"}, "kelm-api"), message + "\n\n" + usageAndDescription);
    EXPECT_EQ(errorFor({"-V", "serve"}, "kelm-api"), "Invalid argument `serve'\n\n" + usageAndDescription);
}

TEST(ProgramName, IsTheLastComponentOfThePath) {
    EXPECT_EQ(fileNameOfPath("kelm-api"), "kelm-api");
    EXPECT_EQ(fileNameOfPath("/usr/local/bin/kelm-api"), "kelm-api");
    EXPECT_EQ(fileNameOfPath("./build/kelm-api/kelm-api"), "kelm-api");
    EXPECT_EQ(fileNameOfPath("../k"), "k");
}

}  // namespace
}  // namespace kelm::server
