/*
 * Turns the text of the logger's variables into settings: the parsers return nullopt for text they
 * refuse, and applyEnvironment turns that into an exception naming the variable. The level map is
 * read in layers: parseLevelMap handles the brackets and the commas between pairs, readPair one
 * parenthesised pair, and MapReader the single tokens. Variables are applied one by one, so when
 * one is invalid, those checked before it have already changed the settings.
 */
#include "platform/log/LoggerEnvironment.hpp"

#include <array>
#include <limits>

namespace kelm::logging {
namespace {

constexpr std::array<std::pair<std::string_view, Level>, 6> levelNames = {{
    {"Trace", Level::Trace},
    {"Debug", Level::Debug},
    {"Info", Level::Info},
    {"Warn", Level::Warn},
    {"Error", Level::Error},
    {"Fatal", Level::Fatal},
}};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Digits, the underscore and the apostrophe count as part of a word, so Debug_2 is read whole and
// matches no level name.
bool isIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '\'';
}

// A cursor over the LOG_LEVEL_MAP text; every method consumes only what it accepts.
class MapReader {
public:
    explicit MapReader(std::string_view text) : text_(text) {}

    void skipSpace() {
        while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    }

    bool atEnd() const { return pos_ == text_.size(); }

    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    // On false only white space has been consumed, so the caller can try another token at the same
    // place, as parseLevelMap does with the closing bracket.
    bool take(char c) {
        skipSpace();
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }

    // White space inside the quotes is kept as part of the name, and an empty name is accepted.
    // After nullopt the cursor may stand in the middle of the name, so the callers give up the
    // whole list.
    std::optional<std::string> quoted() {
        skipSpace();
        if (!peek('"')) return std::nullopt;
        ++pos_;
        std::string name;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return name;
            if (c == '\\') {
                // A backslash that ends the text has nothing to escape; without this test the next
                // read would go past the end of the view.
                if (pos_ == text_.size()) return std::nullopt;
                const char escaped = text_[pos_++];
                if (escaped != '"' && escaped != '\\') return std::nullopt;
                name.push_back(escaped);
            } else {
                name.push_back(c);
            }
        }
        return std::nullopt;  // no closing quote
    }

    // A level name standing as a whole word: "Debugger" is not "Debug".
    std::optional<Level> level() {
        skipSpace();
        const std::size_t start = pos_;
        while (pos_ < text_.size() && isIdentifierChar(text_[pos_])) ++pos_;
        // With no word character at the cursor the slice is empty and matches no level; substr
        // accepts a start equal to the text's size.
        return parseLevelName(text_.substr(start, pos_ - start));
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<std::pair<std::string, Level>> readPair(MapReader& reader) {
    if (!reader.take('(')) return std::nullopt;
    auto name = reader.quoted();
    if (!name || !reader.take(',')) return std::nullopt;
    auto level = reader.level();
    if (!level || !reader.take(')')) return std::nullopt;
    return std::pair<std::string, Level>{std::move(*name), *level};
}

// Being noreturn, it lets applyEnvironment dereference the optional right after its check.
[[noreturn]] void invalid(std::string_view variable) {
    throw LoggerSetupError("Invalid " + std::string(variable));
}

}  // namespace

std::optional<Level> parseLevelName(std::string_view text) {
    for (const auto& [name, level] : levelNames) {
        if (text == name) return level;
    }
    return std::nullopt;
}

std::optional<std::size_t> parseBufferSize(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    constexpr std::size_t maximum = std::numeric_limits<std::size_t>::max();
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::size_t>(c - '0');
        // The test comes before the multiplication because unsigned overflow would wrap silently.
        // Once at the maximum the value stays there, while the loop goes on checking that the
        // remaining characters are digits.
        value = value > (maximum - digit) / 10 ? maximum : value * 10 + digit;
    }
    // Reached only when all characters were digits, so "-5", "-0" and "0" give 1 while "-x" has
    // already been refused.
    if (negative || value < 1) return 1;
    return value;
}

std::optional<std::vector<std::pair<std::string, Level>>> parseLevelMap(std::string_view text) {
    MapReader reader(text);
    std::vector<std::pair<std::string, Level>> pairs;
    if (!reader.take('[')) return std::nullopt;
    // The empty list is accepted only here. After a comma the loop demands another pair, so
    // [("db",Debug),] is invalid.
    if (!reader.take(']')) {
        do {
            auto pair = readPair(reader);
            if (!pair) return std::nullopt;
            pairs.push_back(std::move(*pair));
        } while (reader.take(','));
        if (!reader.take(']')) return std::nullopt;
    }
    reader.skipSpace();
    if (!reader.atEnd()) return std::nullopt;
    return pairs;
}

void applyEnvironment(LoggerSettings& settings, const env::Environment& environment) {
    if (auto text = env::lookup(environment, "LOG_LEVEL")) {
        auto level = parseLevelName(*text);
        if (!level) invalid("LOG_LEVEL");
        settings.level = *level;
    }
    if (auto text = env::lookup(environment, "LOG_BUFFER")) {
        auto size = parseBufferSize(*text);
        if (!size) invalid("LOG_BUFFER");
        settings.bufferSize = *size;
    }
    if (auto text = env::lookup(environment, "LOG_NETSTR")) {
        if (*text == "True") {
            settings.netstrings = true;
        } else if (*text == "False") {
            settings.netstrings = false;
        } else {
            invalid("LOG_NETSTR");
        }
    }
    if (auto text = env::lookup(environment, "LOG_LEVEL_MAP")) {
        auto pairs = parseLevelMap(*text);
        if (!pairs) invalid("LOG_LEVEL_MAP");
        // Pairs from the variable go after those already in the settings; a name present in both
        // is kept twice.
        settings.levelMap.insert(settings.levelMap.end(), pairs->begin(), pairs->end());
    }
}

}  // namespace kelm::logging
