/*
 * Walks the command-line words once and resolves each to an entry of the option table, passing its
 * value to the caller's callback. The main loop sends a word to the long or the short form, and
 * both end in the same step that marks the option as taken and calls back. These steps return an
 * outcome to stop the parse, or nothing to go on. They share the position of the next word, which
 * an option with a separate value also advances. Values accepted before a failure or a help option
 * have already reached the callback.
 */
#include "platform/cli/Matcher.hpp"

#include <vector>

namespace kelm::cli {
namespace {

// Quoted words open with a grave accent and close with an apostrophe.
std::string quoted(std::string_view word) {
    return "`" + std::string(word) + "'";
}

MatchFailed invalidOption(std::string_view word) {
    return {"Invalid option " + quoted(word)};
}

// A word no option takes: the program takes no arguments.
MatchFailed stray(std::string_view word) {
    // A lone "-" is reported as an invalid option, an empty word as an invalid argument.
    if (!word.empty() && word.front() == '-') return invalidOption(word);
    return {"Invalid argument " + quoted(word)};
}

// This message quotes with two grave accents.
MatchFailed missingValue(std::string_view typed) {
    return {"The option `" + std::string(typed) + "` expects an argument."};
}

// Holds views and a reference to the caller's data, so it must not outlive the matchWords call
// that creates it.
class Matcher {
public:
    Matcher(std::span<const OptionDoc> options, std::span<const std::string> words, const TakeOption& take)
        : options_(options), words_(words), take_(take), taken_(options.size(), false) {}

    MatchOutcome run() {
        bool onlyArguments = false;
        // The loop header has no increment because a turn may use up two words: the option and its
        // value.
        for (next_ = 0; next_ < words_.size();) {
            const std::string& word = words_[next_++];
            // The length test also guarantees that word[1] exists below. After "--" each further
            // word fails here, even one that names an option.
            if (onlyArguments || word.size() < 2 || word.front() != '-') return stray(word);
            if (word == "--") {
                onlyArguments = true;
                continue;
            }
            std::optional<MatchOutcome> stop =
                word[1] == '-' ? longOption(word) : shortOptions(word);
            if (stop) return *stop;
        }
        return MatchCompleted{};
    }

private:
    // Skipping taken options is what makes a repeated option unknown, or lets a later entry with
    // the same name match.
    std::optional<std::size_t> available(auto matches) const {
        for (std::size_t i = 0; i < options_.size(); ++i) {
            if (!taken_[i] && matches(options_[i])) return i;
        }
        return std::nullopt;
    }

    // "--name" or "--name=value".
    std::optional<MatchOutcome> longOption(std::string_view word) {
        std::string_view body = word.substr(2);
        std::size_t equals = body.find('=');
        // Only the first "=" splits: "--name=a=b" has the value "a=b". "--name=" has an empty
        // value, which is distinct from having none.
        std::string_view name = body.substr(0, equals);
        std::optional<std::string_view> inlineValue;
        if (equals != std::string_view::npos) inlineValue = body.substr(equals + 1);

        // Without the emptiness test, "--=x" would match an option that has no long name.
        auto index = available([&](const OptionDoc& o) { return !o.longName.empty() && o.longName == name; });
        if (!index) return invalidOption(word);
        const OptionDoc& option = options_[*index];
        switch (option.kind) {
        case OptionKind::Help:
            return MatchHelp{};
        case OptionKind::Switch:
            if (inlineValue) return invalidOption(word);
            return takeValue(*index, "--" + std::string(name), "");
        case OptionKind::Value:
            if (inlineValue) return takeValue(*index, "--" + std::string(name), *inlineValue);
            return takeNextWord(*index, "--" + std::string(name));
        }
        return std::nullopt;
    }

    // "-x", "-xvalue" for an option with a value, "-vV" for switches.
    std::optional<MatchOutcome> shortOptions(std::string_view word) {
        // With a switch v and a value option o, "-vofile" sets v, then gives o the value "file".
        for (std::size_t pos = 1; pos < word.size(); ++pos) {
            char name = word[pos];
            auto index = available([&](const OptionDoc& o) { return o.shortName != '\0' && o.shortName == name; });
            // Inside a cluster the offending part is quoted from its own dash on.
            if (!index) return invalidOption("-" + std::string(word.substr(pos)));
            const std::string typed = {'-', name};
            switch (options_[*index].kind) {
            case OptionKind::Help:
                return MatchHelp{};
            case OptionKind::Switch:
                if (auto stop = takeValue(*index, typed, "")) return stop;
                // Continues the loop over the letters, not the switch.
                continue;
            case OptionKind::Value:
                // The rest is passed on unchanged, so "-o=x" yields "=x".
                if (pos + 1 < word.size()) return takeValue(*index, typed, word.substr(pos + 1));
                return takeNextWord(*index, typed);
            }
        }
        return std::nullopt;
    }

    // The next word, whatever it looks like.
    std::optional<MatchOutcome> takeNextWord(std::size_t index, const std::string& typed) {
        // next_ already points past the option's own word. The word taken may be "--" or look like
        // an option.
        if (next_ >= words_.size()) return missingValue(typed);
        return takeValue(index, typed, words_[next_++]);
    }

    std::optional<MatchOutcome> takeValue(std::size_t index, const std::string& typed, std::string_view value) {
        // Marked before the callback runs, so the option counts as used whatever the callback
        // returns.
        taken_[index] = true;
        if (auto error = take_(index, value)) return MatchFailed{"option " + typed + ": " + *error};
        return std::nullopt;
    }

    std::span<const OptionDoc> options_;
    std::span<const std::string> words_;
    const TakeOption& take_;
    std::vector<bool> taken_;
    std::size_t next_ = 0;
};

}  // namespace

MatchOutcome matchWords(std::span<const OptionDoc> options, std::span<const std::string> words,
                        const TakeOption& take) {
    return Matcher(options, words, take).run();
}

}  // namespace kelm::cli
