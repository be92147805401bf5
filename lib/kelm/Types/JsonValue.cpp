/*
 * Reads JSON text by recursive descent: one cursor moves forward over the text, the first byte of
 * a value picks the function that reads it, and arrays and objects call back into the value
 * reader. The parse functions return false on failure, and callers pass that straight up, so the
 * message recorded at the point of failure reaches parseJson. Helpers here also look up object
 * members and print the location of a failing value.
 */
#include "lib/kelm/Types/JsonValue.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/text/Digits.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm {
namespace {

// Serves one text only, since the cursor and the error are not reset. It holds a view, so the text
// must outlive the parser; the values it fills own their strings.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::expected<JsonValue, std::string> parseText() {
        JsonValue value;
        skipWhitespace();
        // A partly filled value is dropped here on failure and never reaches the caller.
        if (!parseValue(value, 0)) return std::unexpected(std::move(error_));
        skipWhitespace();
        if (pos_ != text_.size()) {
            fail("unexpected text after the JSON value");
            return std::unexpected(std::move(error_));
        }
        return value;
    }

private:
    // Returns false so that callers can write `return fail(...)`. The message takes the cursor as
    // it stands, so a caller that wants another position must move pos_ first. An earlier message
    // is kept.
    bool fail(std::string_view what) {
        if (error_.empty()) {
            error_ = "not a JSON text: " + std::string(what) + " at byte " + text::decimal(pos_);
        }
        return false;
    }

    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skipWhitespace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++pos_;
        }
    }

    // A mismatch leaves the cursor on the first letter of the word. What follows a match is not
    // checked here: in "truex" the x is refused by whoever reads next.
    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
        pos_ += word.size();
        return true;
    }

    // Expects white space to be skipped already and `out` to be fresh, because strings, elements
    // and members are appended to it. `depth` counts the containers around this value; scalars do
    // not add to it.
    bool parseValue(JsonValue& out, std::size_t depth) {
        if (atEnd()) return fail("unexpected end of text");
        switch (peek()) {
            case '{':
                return parseObject(out, depth + 1);
            case '[':
                return parseArray(out, depth + 1);
            case '"':
                out.kind = JsonKind::String;
                return parseString(out.text);
            case 't':
                out.kind = JsonKind::Boolean;
                out.boolean = true;
                return literal("true");
            case 'f':
                out.kind = JsonKind::Boolean;
                out.boolean = false;
                return literal("false");
            case 'n':
                out.kind = JsonKind::Null;
                return literal("null");
            default:
                out.kind = JsonKind::Number;
                return parseNumber(out.text);
        }
    }

    bool parseObject(JsonValue& out, std::size_t depth) {
        // The outermost container has depth 1, so 512 nested ones pass and the 513th is refused
        // before any recursion into it.
        if (depth > jsonMaxDepth) return fail("nesting too deep");
        out.kind = JsonKind::Object;
        return parseElements('}', [&] {
            if (atEnd() || peek() != '"') return fail("expected a string key");
            JsonMember member;
            if (!parseString(member.key)) return false;
            skipWhitespace();
            if (atEnd() || peek() != ':') return fail("expected ':'");
            ++pos_;
            skipWhitespace();
            if (!parseValue(member.value, depth)) return false;
            // Repeated keys are all kept, in order; find() decides which one counts.
            out.members.push_back(std::move(member));
            return true;
        });
    }

    bool parseArray(JsonValue& out, std::size_t depth) {
        if (depth > jsonMaxDepth) return fail("nesting too deep");
        out.kind = JsonKind::Array;
        return parseElements(']', [&] {
            // The element is parsed in place. The reference stays valid because deeper calls grow
            // only the vectors inside this element, not this one.
            out.elements.emplace_back();
            return parseValue(out.elements.back(), depth);
        });
    }

    // The comma-separated elements of an object or array, from its opening bracket to the
    // `close` bracket; parseElement reads one element, white space before it skipped.
    template <class ParseElement>
    bool parseElements(char close, ParseElement parseElement) {
        ++pos_;  // the opening bracket
        skipWhitespace();
        // The empty container is accepted only here, before the loop. After a comma an element is
        // required, so "[1,]" fails with "invalid value" at byte 3.
        if (!atEnd() && peek() == close) {
            ++pos_;
            return true;
        }
        while (true) {
            skipWhitespace();
            if (!parseElement()) return false;
            skipWhitespace();
            if (atEnd()) return fail("unexpected end of text");
            if (peek() == close) {
                ++pos_;
                return true;
            }
            if (peek() != ',') return fail(std::string("expected ',' or '") + close + "'");
            ++pos_;
        }
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
    bool parseNumber(std::string& out) {
        const std::size_t start = pos_;
        const auto digits = [this] {
            const std::size_t from = pos_;
            while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
            return pos_ - from;
        };
        if (!atEnd() && peek() == '-') ++pos_;
        // A leading zero ends the integer part: in "01" only the 0 is taken, and the caller then
        // refuses the 1.
        if (!atEnd() && peek() == '0') {
            ++pos_;
        } else if (digits() == 0) {
            return fail("invalid value");
        }
        if (!atEnd() && peek() == '.') {
            ++pos_;
            if (digits() == 0) return fail("expected a digit after '.'");
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
            if (digits() == 0) return fail("expected a digit in the exponent");
        }
        // Nothing is converted, so 1.50e+2 stays exactly that and no precision is lost.
        out.assign(text_.substr(start, pos_ - start));
        return true;
    }

    std::optional<std::uint32_t> hex4() {
        // The cursor never passes the end of the text, so this subtraction cannot wrap.
        if (text_.size() - pos_ < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                // The cursor is already past the bad character, so the reported byte is the one
                // after it.
                return std::nullopt;
            }
            value = value * 16 + digit;
        }
        return value;
    }

    // Writes one code point in one to four bytes, six bits per continuation byte: 0xE9 becomes C3
    // A9. It does not check for surrogates; parseUnicodeEscape refuses or combines them first.
    static void appendUtf8(std::string& out, std::uint32_t code) {
        const auto byte = [&out](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
        if (code < 0x80) {
            byte(code);
        } else if (code < 0x800) {
            byte(0xC0 | (code >> 6));
            byte(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            byte(0xE0 | (code >> 12));
            byte(0x80 | ((code >> 6) & 0x3F));
            byte(0x80 | (code & 0x3F));
        } else {
            byte(0xF0 | (code >> 18));
            byte(0x80 | ((code >> 12) & 0x3F));
            byte(0x80 | ((code >> 6) & 0x3F));
            byte(0x80 | (code & 0x3F));
        }
    }

    // A \u escape (the backslash and 'u' already read), a surrogate pair taken together.
    bool parseUnicodeEscape(std::string& out) {
        const std::optional<std::uint32_t> first = hex4();
        if (!first) return fail("invalid \\u escape");
        std::uint32_t code = *first;
        // A valid low half is consumed together with its high half below, so one met here has no
        // partner.
        if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone low surrogate in \\u escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return fail("high surrogate without its pair");
            pos_ += 2;
            const std::optional<std::uint32_t> second = hex4();
            if (!second || *second < 0xDC00 || *second > 0xDFFF) {
                return fail("high surrogate without its pair");
            }
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
        }
        appendUtf8(out, code);
        return true;
    }

    // Starts on the opening quote and ends after the closing one. `out` must be empty, since the
    // UTF-8 check at the end covers all of it.
    bool parseString(std::string& out) {
        const std::size_t start = pos_;
        ++pos_;  // '"'
        while (true) {
            if (atEnd()) return fail("unterminated string");
            // Unsigned, because where char is signed the bytes from 0x80 up would be negative and
            // pass for control characters.
            const auto byte = static_cast<unsigned char>(text_[pos_]);
            if (byte == '"') {
                ++pos_;
                break;
            }
            if (byte < 0x20) return fail("control character in string");
            if (byte != '\\') {
                out.push_back(static_cast<char>(byte));
                ++pos_;
                continue;
            }
            ++pos_;
            if (atEnd()) return fail("unterminated string");
            const char escape = text_[pos_++];
            switch (escape) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u':
                    if (!parseUnicodeEscape(out)) return false;
                    break;
                default:
                    // Steps back so that the message points at the unknown escape character.
                    --pos_;
                    return fail("invalid escape in string");
            }
        }
        // Escapes only ever add whole valid sequences, so checking the result once finds
        // every invalid byte of the raw text.
        if (!text::isValidUtf8(out)) {
            // The check does not say which byte is bad, so the message points at the opening
            // quote.
            pos_ = start;
            return fail("invalid UTF-8 in string");
        }
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;
};

// Decides whether a key can be printed as ".key": ASCII letters, digits and underscores, not
// starting with a digit. Empty and non-ASCII keys take the bracket form.
bool plainKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(c >= '0' && c <= '9')) return false;
    }
    return !(key.front() >= '0' && key.front() <= '9');
}

}  // namespace

std::string_view jsonKindName(JsonKind kind) {
    // There is no default, so compilers can warn about a kind added later; Object leaves through
    // the final return.
    switch (kind) {
        case JsonKind::Null: return "Null";
        case JsonKind::Boolean: return "Boolean";
        case JsonKind::Number: return "Number";
        case JsonKind::String: return "String";
        case JsonKind::Array: return "Array";
        case JsonKind::Object: break;
    }
    return "Object";
}

const JsonValue* JsonValue::find(std::string_view key) const {
    // Searching from the back makes the last duplicate win: {"a":1,"a":2} gives 2. Other kinds
    // have no members and give nullptr. The pointer goes into this value and dies with it.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

std::expected<JsonValue, std::string> parseJson(std::string_view text) {
    return Parser(text).parseText();
}

// The steps "blocks", 1 and "it's" give $.blocks[1]['it\'s'].
std::string jsonLocationText(const std::vector<JsonPathStep>& location) {
    std::string out = "$";
    for (const JsonPathStep& step : location) {
        if (const auto* position = std::get_if<std::size_t>(&step)) {
            out.push_back('[');
            text::appendDecimal(out, *position);
            out.push_back(']');
        } else if (const std::string& key = std::get<std::string>(step); plainKey(key)) {
            out += "." + key;
        } else {
            out += "['";
            for (char c : key) {
                // Without the backslash, a quote inside the key would look like its end.
                if (c == '\'' || c == '\\') out.push_back('\\');
                out.push_back(c);
            }
            out += "']";
        }
    }
    return out;
}

}  // namespace kelm
