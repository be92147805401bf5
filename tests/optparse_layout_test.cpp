// The screen layout of the generic option parser: usage wrapping and its hang rule, the option
// list's columns and re-flowed help texts, and how the sections are put together.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cli/Layout.hpp"

namespace kelm::cli {
namespace {

using Lines = std::vector<std::string>;

OptionDoc valueOption(std::string longName, char shortName, std::string metavar, std::string help,
                      std::optional<std::string> shownDefault = std::nullopt) {
    return {std::move(longName), shortName, std::move(metavar), std::move(help), std::move(shownDefault),
            OptionKind::Value};
}

OptionDoc switchOption(std::string longName, char shortName, std::string help) {
    return {std::move(longName), shortName, "", std::move(help), std::nullopt, OptionKind::Switch};
}

// Eight items of 10 characters each ("[--aaa AA]") and a help option, which the usage omits.
std::vector<OptionDoc> tenCharacterItems() {
    std::vector<OptionDoc> options;
    for (char c = 'a'; c <= 'h'; ++c) {
        const char upper = static_cast<char>(c - 'a' + 'A');
        options.push_back(valueOption(std::string(3, c), '\0', std::string(2, upper), ""));
    }
    options.push_back({"help", 'h', "", "", std::nullopt, OptionKind::Help});
    return options;
}

TEST(OptionLayout, UsageItemsFillLinesUpToTheWidth) {
    const auto options = tenCharacterItems();
    // "Usage: prog " is 12 characters, so continuation lines are indented by 12.
    EXPECT_EQ(usageLines(options, "prog", {.width = 40, .usageHangPoint = 35}),
              (Lines{"Usage: prog [--aaa AA] [--bbb BB]",
                     "            [--ccc CC] [--ddd DD]",
                     "            [--eee EE] [--fff FF]",
                     "            [--ggg GG] [--hhh HH]"}));
    // The first line is 33 characters: at width 33 it still holds two items, at 32 only one.
    EXPECT_EQ(usageLines(options, "prog", {.width = 33})[0], "Usage: prog [--aaa AA] [--bbb BB]");
    EXPECT_EQ(usageLines(options, "prog", {.width = 32})[0], "Usage: prog [--aaa AA]");
    EXPECT_EQ(usageLines({}, "prog", {}), Lines{"Usage: prog"});
}

TEST(OptionLayout, UsageItemsHangWhenTheProgramNameIsLong) {
    const auto options = tenCharacterItems();
    // 12 characters precede the first item: a hang point of 12 still keeps them on the line.
    EXPECT_EQ(usageLines(options, "prog", {.width = 40, .usageHangPoint = 12})[0],
              "Usage: prog [--aaa AA] [--bbb BB]");
    EXPECT_EQ(usageLines(options, "prog", {.width = 40, .usageHangPoint = 11, .usageHangIndent = 3}),
              (Lines{"Usage: prog",
                     "   [--aaa AA] [--bbb BB] [--ccc CC]",
                     "   [--ddd DD] [--eee EE] [--fff FF]",
                     "   [--ggg GG] [--hhh HH]"}));
}

TEST(OptionLayout, UsageItemsShowShortNameFirstAndMetavariable) {
    const std::vector<OptionDoc> options = {valueOption("alpha", 'a', "A", ""), switchOption("beta", 'b', ""),
                                            switchOption("", 'c', ""), valueOption("delta", '\0', "D", "")};
    EXPECT_EQ(usageLines(options, "p", {}), Lines{"Usage: p [-a|--alpha A] [-b|--beta] [-c] [--delta D]"});
}

TEST(OptionLayout, OptionRowsPadTheLeftColumnAndReflowTheHelpColumn) {
    // Left column 10, so the help column starts after 13 characters and holds 27 of the 40.
    const LayoutPrefs prefs{.width = 40, .leftColumn = 10};
    const std::vector<OptionDoc> options = {
        valueOption("cc", '\0', "C", "x y", "9"),
        // Fits exactly (27 characters), then wraps.
        switchOption("", 'b', "one two three four five six seven"),
        // Without the default the five words fit on one line; the default stays with "eeee".
        valueOption("dd", 'd', "D", "aaaa bbbb cccc dddd eeee", "1"),
        // Wider than the column: the help column starts on the next line.
        valueOption("alpha", 'a', "A", "first"),
        // Widths count characters, not bytes.
        valueOption("ee", '\0', "ÉÉ", "ééééé ééééé ééééé ééééé ééééé"),
        // A word wider than the help column gets a line to itself.
        switchOption("ff", '\0', "a 1234567890123456789012345678901 b"),
        switchOption("", 'g', ""),
    };
    EXPECT_EQ(optionListLines(options, prefs),
              (Lines{"Available options:",
                     "  --cc C     x y (default: 9)",
                     "  -b         one two three four five six",
                     "             seven",
                     "  -d,--dd D  aaaa bbbb cccc dddd",
                     "             eeee (default: 1)",
                     "  -a,--alpha A",
                     "             first",
                     "  --ee ÉÉ    ééééé ééééé ééééé ééééé",
                     "             ééééé",
                     "  --ff       a",
                     "             1234567890123456789012345678901",
                     "             b",
                     "  -g"}));
}

TEST(OptionLayout, ScreensJoinTheirSectionsWithOneEmptyLine) {
    const std::vector<OptionDoc> options = {switchOption("loud", 'l', "louder")};
    const ProgramDoc doc{"demo - a demo", "First line.\n\n    indented", {}};
    EXPECT_EQ(helpScreen(doc, options, "demo"),
              "demo - a demo\n"
              "\n"
              "Usage: demo [-l|--loud]\n"
              "\n"
              "  First line.\n"
              "\n"
              "      indented\n"
              "\n"
              "Available options:\n"
              "  -l,--loud                louder");
    EXPECT_EQ(errorScreen("Invalid option `-x'", doc, options, "demo"),
              "Invalid option `-x'\n"
              "\n"
              "Usage: demo [-l|--loud]\n"
              "\n"
              "  First line.\n"
              "\n"
              "      indented");
    // Without a header and a description those sections are left out, with their empty lines.
    EXPECT_EQ(helpScreen(ProgramDoc{}, options, "demo"),
              "Usage: demo [-l|--loud]\n"
              "\n"
              "Available options:\n"
              "  -l,--loud                louder");
    EXPECT_EQ(errorScreen("bad", ProgramDoc{}, options, "demo"), "bad\n\nUsage: demo [-l|--loud]");
}

}  // namespace
}  // namespace kelm::cli
