// A typed option parser: a table of options, each storing its value into one field of a result
// record T that starts out holding every option's default. Build the table once (it is a
// constant afterwards) and run it with parseArguments from any thread; running has no effects:
// the caller prints the screen it gets back and picks the exit status.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cli/Layout.hpp"
#include "platform/cli/Matcher.hpp"
#include "platform/cli/OptionDoc.hpp"
#include "platform/cli/Readers.hpp"

namespace kelm::cli {

// An option's names. A constructor, not an aggregate: g++ 12 at -O3 takes the strings of the
// aggregate option temporaries moved into a table for uninitialised (false -Wmaybe-uninitialized).
struct Names {
    Names(std::string_view name, char letter = '\0') : longName(name), shortName(letter) {}

    std::string longName;    // without "--"
    char shortName = '\0';   // '\0': none
};

template <class T, class V>
struct ValueOption {
    Names names;
    std::string metavar;
    V T::*field = nullptr;
    V defaultValue{};
    Reader<V> reader;
    std::string help;
    std::function<std::string(const V&)> showDefault;  // empty: the default is not shown
};

template <class T>
struct SwitchOption {
    Names names;
    bool T::*field = nullptr;
    std::string help;
};

template <class T>
class Parser {
public:
    explicit Parser(T start = T{}) : start_(std::move(start)) {}

    template <class V>
    Parser& value(ValueOption<T, V> option) {
        start_.*option.field = option.defaultValue;
        std::optional<std::string> shown;
        if (option.showDefault) shown = option.showDefault(option.defaultValue);
        docs_.push_back({option.names.longName, option.names.shortName, option.metavar, option.help,
                         std::move(shown), OptionKind::Value});
        apply_.push_back([field = option.field, reader = std::move(option.reader)](
                             T& result, std::string_view word) -> std::optional<std::string> {
            auto value = reader(word);
            if (!value) return value.error();
            result.*field = std::move(*value);
            return std::nullopt;
        });
        return *this;
    }

    Parser& flag(SwitchOption<T> option) {
        docs_.push_back({option.names.longName, option.names.shortName, "", option.help, std::nullopt,
                         OptionKind::Switch});
        apply_.push_back([field = option.field](T& result, std::string_view) -> std::optional<std::string> {
            result.*field = true;
            return std::nullopt;
        });
        return *this;
    }

    // The same table followed by "--help"/"-h". It comes last, so an earlier option with the
    // short name h keeps it for as long as that option has not been given.
    Parser withHelpOption(std::string help = "Show this help text") const {
        Parser extended = *this;
        extended.docs_.push_back({"help", 'h', "", std::move(help), std::nullopt, OptionKind::Help});
        extended.apply_.push_back([](T&, std::string_view) -> std::optional<std::string> { return std::nullopt; });
        return extended;
    }

    const std::vector<OptionDoc>& docs() const { return docs_; }
    const T& defaults() const { return start_; }

    // Stores the converted word into `result`; the reader's error text otherwise.
    std::optional<std::string> apply(std::size_t index, T& result, std::string_view word) const {
        return apply_[index](result, word);
    }

private:
    T start_;
    std::vector<OptionDoc> docs_;
    std::vector<std::function<std::optional<std::string>(T&, std::string_view)>> apply_;
};

template <class T>
struct ProgramInfo {
    Parser<T> parser;
    ProgramDoc doc;
};

struct HelpScreen { std::string screen; };   // for standard output, exit status 0
struct UsageError { std::string screen; };   // for standard error, exit status 1

template <class T>
using ParseOutcome = std::variant<T, HelpScreen, UsageError>;

template <class T>
ParseOutcome<T> parseArguments(const ProgramInfo<T>& info, std::span<const std::string> words,
                               std::string_view programName) {
    T result = info.parser.defaults();
    const MatchOutcome outcome = matchWords(info.parser.docs(), words, [&](std::size_t index, std::string_view word) {
        return info.parser.apply(index, result, word);
    });
    if (std::holds_alternative<MatchHelp>(outcome)) {
        return HelpScreen{helpScreen(info.doc, info.parser.docs(), programName)};
    }
    if (const auto* failed = std::get_if<MatchFailed>(&outcome)) {
        return UsageError{errorScreen(failed->message, info.doc, info.parser.docs(), programName)};
    }
    return result;
}

}  // namespace kelm::cli
