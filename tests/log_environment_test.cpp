// The logger's four environment variables: what each accepts, what it changes, the failure
// texts and the order in which they are checked.
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/Logger.hpp"
#include "platform/log/LoggerEnvironment.hpp"

namespace kelm::logging {
namespace {

// Builds loggers from hand-made environments and checks the level, settings, output or setup error
// that results. Cases that must work go mostly through makeLogger, whose sink appends to a string.
// Cases that must fail go through setupFailure, which turns a LoggerSetupError into its text. The
// environment is a list of name and value pairs handed to the constructor, so the cases set no
// variables of the process itself. Lines may wait in the logger's buffer, so a case flushes before
// it reads the output unless its buffer size is one.
LoggerSettings settingsAt(Level level) {
    LoggerSettings settings;
    settings.level = level;
    return settings;
}

// A logger made from `environment` whose output goes into `out`.
std::unique_ptr<Logger> makeLogger(const env::Environment& environment, Level level = Level::Info,
                                   std::shared_ptr<std::string> out = nullptr) {
    // Most callers look only at the settings or the error, but the sink below dereferences `out`,
    // so it needs a string in every case.
    if (!out) out = std::make_shared<std::string>();
    // `level` goes in through the settings, as a program would pass it, so a LOG_LEVEL entry has
    // something to override. The sink holds its own share of the string, which keeps it valid for
    // as long as the logger can write.
    return std::make_unique<Logger>(settingsAt(level), environment,
                                    [out](std::string_view bytes) { out->append(bytes); });
}

// The failure text of creating a logger from `environment`, or nullopt when it succeeds.
std::optional<std::string> setupFailure(const env::Environment& environment) {
    try {
        // Only the constructor matters here: the logger is a temporary and is destroyed at once.
        // An exception of another type is not caught below and fails the calling test.
        makeLogger(environment);
    } catch (const LoggerSetupError& failure) {
        return std::string(failure.what());
    }
    return std::nullopt;
}

TEST(LogEnvironment, LevelOverridesVerboseInBothDirections) {
    struct Case {
        bool verbose;
        // nullopt leaves the variable out of the environment. That differs from an empty value,
        // which is an error.
        std::optional<std::string> logLevel;
        Level expected;
    };
    const std::vector<Case> cases = {
        {false, std::nullopt, Level::Info},
        {true, std::nullopt, Level::Debug},
        {true, "Info", Level::Info},     // no Debug lines despite --verbose
        {false, "Debug", Level::Debug},  // Debug lines without --verbose
        {false, "Trace", Level::Trace},
        {true, "Warn", Level::Warn},
        {false, "Error", Level::Error},
        {true, "Fatal", Level::Fatal},
    };
    for (const Case& c : cases) {
        // The unrelated entry comes first, so the lookup has to go by name and not by position.
        env::Environment environment = {{"UNRELATED", "x"}};
        if (c.logLevel) environment.emplace_back("LOG_LEVEL", *c.logLevel);
        // The verbose flag is modelled by its effect on the settings: Debug when given, Info when
        // not.
        auto logger = makeLogger(environment, c.verbose ? Level::Debug : Level::Info);
        EXPECT_EQ(logger->level(), c.expected)
            << "verbose " << c.verbose << ", LOG_LEVEL " << c.logLevel.value_or("unset");
    }
}

TEST(LogEnvironment, InvalidValuesNameTheirVariable) {
    struct Case {
        std::string name;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"LOG_LEVEL", ""},
        {"LOG_LEVEL", "debug"},
        {"LOG_LEVEL", "INFO"},
        {"LOG_LEVEL", " Info"},
        {"LOG_LEVEL", "Info "},
        {"LOG_LEVEL", "Warning"},
        {"LOG_BUFFER", ""},
        {"LOG_BUFFER", "-"},
        {"LOG_BUFFER", "+5"},
        {"LOG_BUFFER", " 5"},
        {"LOG_BUFFER", "5 "},
        {"LOG_BUFFER", "1.5"},
        {"LOG_BUFFER", "0x10"},
        {"LOG_BUFFER", "4k"},
        {"LOG_BUFFER", "--1"},
        {"LOG_NETSTR", ""},
        {"LOG_NETSTR", "true"},
        {"LOG_NETSTR", "TRUE"},
        {"LOG_NETSTR", "1"},
        {"LOG_NETSTR", "True "},
        {"LOG_LEVEL_MAP", ""},
        {"LOG_LEVEL_MAP", "["},
        {"LOG_LEVEL_MAP", "]"},
        {"LOG_LEVEL_MAP", "()"},
        {"LOG_LEVEL_MAP", "(\"db\",Debug)"},          // not bracketed
        {"LOG_LEVEL_MAP", "[(db,Debug)]"},            // name not quoted
        {"LOG_LEVEL_MAP", "[(\"db\",debug)]"},        // level in lower case
        {"LOG_LEVEL_MAP", "[(\"db\",Debugger)]"},
        {"LOG_LEVEL_MAP", "[(\"db\" Debug)]"},        // no comma inside the pair
        {"LOG_LEVEL_MAP", "[(\"db\",Debug),]"},       // trailing comma
        {"LOG_LEVEL_MAP", "[(\"db\",Debug)(\"x\",Info)]"},
        {"LOG_LEVEL_MAP", "[(\"db\",Debug)] x"},      // text after the list
        {"LOG_LEVEL_MAP", "[(\"db,Debug)]"},          // unterminated name
        {"LOG_LEVEL_MAP", "[(\"d\\b\",Debug)]"},      // unknown escape
        {"LOG_LEVEL_MAP", "[(\"db\",Debug,Info)]"},
    };
    for (const Case& c : cases) {
        // A value that is wrongly accepted fails here too, because setupFailure then gives
        // nullopt, which equals no string.
        EXPECT_EQ(setupFailure({{c.name, c.value}}), "Invalid " + c.name)
            << c.name << "=" << c.value;
    }
}

TEST(LogEnvironment, ChecksTheVariablesInAFixedOrder) {
    // Listed in the reverse of the expected checking order. A logger that reported the first bad
    // entry of the list would name LOG_LEVEL_MAP and fail the first expectation.
    const env::Environment allInvalid = {{"LOG_LEVEL_MAP", "x"},
                                         {"LOG_NETSTR", "x"},
                                         {"LOG_BUFFER", "x"},
                                         {"LOG_LEVEL", "x"}};
    EXPECT_EQ(setupFailure(allInvalid), "Invalid LOG_LEVEL");
    // Each step leaves out the variable reported by the step before, so the next one in the
    // checking order comes to light.
    EXPECT_EQ(setupFailure({allInvalid[0], allInvalid[1], allInvalid[2]}), "Invalid LOG_BUFFER");
    EXPECT_EQ(setupFailure({allInvalid[0], allInvalid[1]}), "Invalid LOG_NETSTR");
    EXPECT_EQ(setupFailure({allInvalid[0]}), "Invalid LOG_LEVEL_MAP");
}

TEST(LogEnvironment, FirstOccurrenceCounts) {
    // The second value is invalid, so success shows that a later duplicate is not even checked.
    EXPECT_EQ(makeLogger({{"LOG_LEVEL", "Warn"}, {"LOG_LEVEL", "bad"}})->level(), Level::Warn);
    // The other way round, a valid duplicate does not make up for an invalid first value.
    EXPECT_EQ(setupFailure({{"LOG_LEVEL", "bad"}, {"LOG_LEVEL", "Warn"}}), "Invalid LOG_LEVEL");
}

TEST(LogEnvironment, IgnoredWhenTheSettingsSaySo) {
    LoggerSettings settings;
    settings.readEnvironment = false;
    // Both entries would show if they were read: "bad" would make the constructor throw, and 7
    // would replace the default buffer size.
    Logger logger(settings, {{"LOG_LEVEL", "bad"}, {"LOG_BUFFER", "7"}}, [](std::string_view) {});
    EXPECT_EQ(logger.level(), Level::Info);
    EXPECT_EQ(logger.settings().bufferSize, 4096u);
}

TEST(LogEnvironment, BufferSizeValues) {
    struct Case {
        std::string value;
        std::size_t expected;
    };
    // Numbers beyond the range of the type are not errors. They are clamped at either end: 23
    // nines give the largest size_t, and the same with a minus sign gives 1.
    const std::vector<Case> cases = {
        {"8192", 8192},
        {"1", 1},
        {"0", 1},  // below 1 counts as 1
        {"-0", 1},
        {"-5", 1},
        {"-99999999999999999999999", 1},
        {"007", 7},
        {"99999999999999999999999", std::numeric_limits<std::size_t>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(makeLogger({{"LOG_BUFFER", c.value}})->settings().bufferSize, c.expected)
            << c.value;
    }
    EXPECT_EQ(makeLogger({})->settings().bufferSize, 4096u);
}

TEST(LogEnvironment, BufferOfOneWritesEachLineAtOnce) {
    auto out = std::make_shared<std::string>();
    auto logger = makeLogger({{"LOG_BUFFER", "1"}}, Level::Info, out);
    logger->add(Level::Info, "now");
    // There is deliberately no flush before this line. Had nothing been written yet, substr(19) on
    // the empty string would throw and fail the test.
    EXPECT_EQ(out->substr(19), "  I  now\n");
}

TEST(LogEnvironment, NetstringSwitch) {
    for (const auto& [value, expected] :
         std::vector<std::pair<std::string, bool>>{{"True", true}, {"False", false}}) {
        auto out = std::make_shared<std::string>();
        auto logger = makeLogger({{"LOG_NETSTR", value}}, Level::Info, out);
        EXPECT_EQ(logger->settings().netstrings, expected);
        logger->add(Level::Info, "abc");
        logger->flush();
        // Keeps the substr below in range. The plain line is 19 + 5 + 3 + 1 = 28 bytes and the
        // netstring line is longer, so both pass.
        ASSERT_GE(out->size(), 22u);
        // The plain timestamp takes 19 bytes. As a netstring it has "19:" in front, so its payload
        // ends at 3 + 19 = 22 and the tail starts with its closing comma.
        EXPECT_EQ(out->substr(expected ? 22 : 19), expected ? ",1:I,3:abc,\n" : "  I  abc\n");
    }
}

TEST(LogEnvironment, ValidLevelMapsAreReadAndChangeNoLine) {
    using Pairs = std::vector<std::pair<std::string, Level>>;
    struct Case {
        std::string value;
        Pairs pairs;
    };
    const std::vector<Case> cases = {
        {"[]", {}},
        {" [ ] ", {}},
        {"[(\"db\",Debug)]", {{"db", Level::Debug}}},
        {"[(\"db\",Debug),(\"http\", Warn)]", {{"db", Level::Debug}, {"http", Level::Warn}}},
        {"[ ( \"a b\" , Trace ) ,\n\t( \"\" , Fatal ) ]", {{"a b", Level::Trace}, {"", Level::Fatal}}},
        {"[(\"q\\\"\\\\\",Error)]", {{"q\"\\", Level::Error}}},
    };
    for (const Case& c : cases) {
        auto out = std::make_shared<std::string>();
        auto logger = makeLogger({{"LOG_LEVEL_MAP", c.value}}, Level::Info, out);
        EXPECT_EQ(logger->settings().levelMap, c.pairs) << c.value;
        EXPECT_EQ(logger->level(), Level::Info) << c.value;
        // Stays hidden even where the map gives a name the level Debug, since the map is only
        // stored and the logger's own level decides.
        logger->add(Level::Debug, "hidden");
        logger->add(Level::Info, "shown");
        logger->flush();
        // One line only: 19 for the timestamp, 5 for "  I  ", 5 for "shown" and 1 for the line
        // feed. The hidden line would have added 31.
        ASSERT_EQ(out->size(), 30u) << c.value;
        EXPECT_EQ(out->substr(19), "  I  shown\n") << c.value;
    }
}

}  // namespace
}  // namespace kelm::logging
