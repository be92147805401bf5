// The matching rules of the generic option parser, on a small table of its own: a value option
// and a switch sharing short names with the help option, a reader that can fail, and clusters.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cli/Parser.hpp"

namespace kelm::cli {
namespace {

struct Record {
    std::string name;
    std::int64_t count = 0;
    bool loud = false;
    bool quiet = false;
    friend bool operator==(const Record&, const Record&) = default;
};

// A count reader that accepts only "1" to "9", so that its failure is easy to provoke.
Reader<std::int64_t> digitReader() {
    return parsingReader<std::int64_t>([](std::string_view word) -> std::optional<std::int64_t> {
        if (word.size() == 1 && word[0] >= '1' && word[0] <= '9') return word[0] - '0';
        return std::nullopt;
    });
}

const ProgramInfo<Record>& info() {
    static const ProgramInfo<Record> program{
        Parser<Record>()
            .value(ValueOption<Record, std::string>{{"name", 'h'}, "NAME", &Record::name, "none", textReader(),
                                                     "who", showQuoted})
            .value(ValueOption<Record, std::int64_t>{{"count", 'c'}, "N", &Record::count, 1, digitReader(),
                                                      "how many", showDecimal})
            .flag(SwitchOption<Record>{{"loud", 'l'}, &Record::loud, "louder"})
            .flag(SwitchOption<Record>{{"", 'q'}, &Record::quiet, "quieter"})
            .withHelpOption(),
        ProgramDoc{"demo - a demo", "One line.", LayoutPrefs{}},
    };
    return program;
}

using Outcome = ParseOutcome<Record>;

Outcome run(const std::vector<std::string>& words) {
    return parseArguments(info(), words, "demo");
}

// The first line of a usage error's screen: its message.
std::string messageOf(const Outcome& outcome) {
    const auto* error = std::get_if<UsageError>(&outcome);
    if (error == nullptr) return "(no usage error)";
    return error->screen.substr(0, error->screen.find('\n'));
}

TEST(OptionMatcher, StoresValuesAndLeavesDefaultsForTheRest) {
    struct Case {
        std::vector<std::string> words;
        Record expected;
    };
    const std::vector<Case> cases = {
        {{}, {"none", 1, false, false}},
        {{"--name", "x"}, {"x", 1, false, false}},
        {{"--name=x=y"}, {"x=y", 1, false, false}},   // only the first "=" separates
        {{"--name="}, {"", 1, false, false}},
        {{"--name", "--count"}, {"--count", 1, false, false}},  // the next word, whatever it is
        {{"-hx"}, {"x", 1, false, false}},
        {{"-h", "-"}, {"-", 1, false, false}},
        {{"-lqc7"}, {"none", 7, true, true}},         // switches, then an option taking the rest
        {{"-lqc", "7"}, {"none", 7, true, true}},
        {{"-c", "3", "--loud", "--"}, {"none", 3, true, false}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.words);
        ASSERT_TRUE(std::holds_alternative<Record>(outcome)) << ::testing::PrintToString(c.words) << ": "
                                                             << messageOf(outcome);
        EXPECT_EQ(std::get<Record>(outcome), c.expected) << ::testing::PrintToString(c.words);
    }
}

TEST(OptionMatcher, ReportsTheFirstOffendingWord) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--nope"}, "Invalid option `--nope'"},
        {{"--nam", "x"}, "Invalid option `--nam'"},            // no abbreviations
        {{"--loud=yes"}, "Invalid option `--loud=yes'"},       // a switch takes no value
        {{"--loud", "-l"}, "Invalid option `-l'"},             // each option once, under either name
        {{"-c", "2", "--count=3"}, "Invalid option `--count=3'"},
        {{"-lx"}, "Invalid option `-x'"},                      // quoted from the offending letter on
        {{"-lqq"}, "Invalid option `-q'"},
        {{"-lc", "2", "-c3"}, "Invalid option `-c3'"},
        {{"word"}, "Invalid argument `word'"},
        {{""}, "Invalid argument `'"},
        {{"-"}, "Invalid option `-'"},
        {{"--", "word"}, "Invalid argument `word'"},
        {{"--", "--loud"}, "Invalid option `--loud'"},
        {{"--", "--"}, "Invalid option `--'"},
        {{"--name"}, "The option `--name` expects an argument."},
        {{"-lc"}, "The option `-c` expects an argument."},
        {{"--count", "x"}, "option --count: cannot parse value `x'"},
        {{"-c0"}, "option -c: cannot parse value `0'"},
        {{"-lc", ""}, "option -c: cannot parse value `'"},
        // A failing reader ends the parse before the later words are looked at.
        {{"-c", "x", "word", "--help"}, "option -c: cannot parse value `x'"},
        {{"word", "--help"}, "Invalid argument `word'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf(run(c.words)), c.message) << ::testing::PrintToString(c.words);
    }
}

TEST(OptionMatcher, HelpOptionComesAfterTheTableAndEndsTheParse) {
    // -h belongs to --name until --name has taken a word.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"--help"},
             {"--help=anything"},
             {"--help", "word"},
             {"--help", "--nope"},
             {"-c", "2", "--help", "-c", "x"},
             {"--name", "x", "-h"},
             {"-h", "x", "-lh"},
         }) {
        EXPECT_TRUE(std::holds_alternative<HelpScreen>(run(words))) << ::testing::PrintToString(words);
    }
    EXPECT_EQ(messageOf(run({"-h"})), "The option `-h` expects an argument.");
    EXPECT_EQ(std::get<Record>(run({"-h", "--help"})).name, "--help");
}

TEST(OptionMatcher, ConvertsEachValueAsSoonAsItIsMatched) {
    std::vector<std::string> seen;
    const OptionDoc value{"value", 'v', "V", "", std::nullopt, OptionKind::Value};
    const OptionDoc other{"other", 'o', "O", "", std::nullopt, OptionKind::Value};
    const std::vector<OptionDoc> table = {value, other};
    const std::vector<std::string> words = {"--other", "1", "-vbad", "--other", "2"};
    const MatchOutcome outcome = matchWords(table, words, [&](std::size_t index, std::string_view word) {
        seen.push_back(std::to_string(index) + ":" + std::string(word));
        return word == "bad" ? std::optional<std::string>("refused") : std::nullopt;
    });
    ASSERT_TRUE(std::holds_alternative<MatchFailed>(outcome));
    EXPECT_EQ(std::get<MatchFailed>(outcome).message, "option -v: refused");
    EXPECT_EQ(seen, (std::vector<std::string>{"1:1", "0:bad"}));
}

}  // namespace
}  // namespace kelm::cli
