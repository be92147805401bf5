// The printed form of a Redis error reply over arbitrary reply texts: it is printable ASCII,
// reads Error "…", and the quoted part, read back with the escapes it promises, is the text
// again. The reader below is written from the printed form's description, greedily as such
// escapes are read (all digits of a decimal escape, the longest control name), so an escape
// that runs into the character after it is caught.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/Check.hpp"
#include "platform/redis/PrintReply.hpp"

namespace {

constexpr std::array<std::string_view, 32> controlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// Appends the character of the escape at the start of `rest` (the part after its backslash)
// and consumes the escape; "\&" stands for no character. False when the escape is malformed.
bool readEscape(std::string_view& rest, std::string& out) {
    if (rest.empty()) return false;
    const char c = rest.front();
    constexpr std::string_view simple = "abtnvfr";
    if (const std::size_t at = simple.find(c); at != std::string_view::npos) {
        out += static_cast<char>(7 + at);
        rest.remove_prefix(1);
        return true;
    }
    if (c == '"' || c == '\\') {
        out += c;
        rest.remove_prefix(1);
        return true;
    }
    if (c == '&') {
        rest.remove_prefix(1);
        return true;
    }
    if (c >= '0' && c <= '9') {
        unsigned value = 0;
        while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
            value = value * 10 + static_cast<unsigned>(rest.front() - '0');
            if (value > 255) return false;
            rest.remove_prefix(1);
        }
        out += static_cast<char>(value);
        return true;
    }
    if (rest.starts_with("DEL")) {
        out += '\x7f';
        rest.remove_prefix(3);
        return true;
    }
    std::optional<std::size_t> best;
    for (std::size_t code = 0; code < controlNames.size(); ++code) {
        const std::string_view name = controlNames[code];
        if (rest.starts_with(name) && (!best || name.size() > controlNames[*best].size())) {
            best = code;
        }
    }
    if (!best) return false;
    out += static_cast<char>(*best);
    rest.remove_prefix(controlNames[*best].size());
    return true;
}

// The text between the quotes of a printed string, or nothing when it does not read.
std::optional<std::string> unquoted(std::string_view quoted) {
    std::string out;
    while (!quoted.empty()) {
        const char c = quoted.front();
        quoted.remove_prefix(1);
        if (c == '"') return std::nullopt;  // an unescaped quote ends the string early
        if (c != '\\') {
            out += c;
            continue;
        }
        if (!readEscape(quoted, out)) return std::nullopt;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string printed = kelm::redis::printErrorReply(text);
    for (const char c : printed) KELM_FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
    constexpr std::string_view opening = "Error \"";
    KELM_FUZZ_CHECK(printed.starts_with(opening));
    KELM_FUZZ_CHECK(printed.size() > opening.size() && printed.ends_with('"'));
    const std::string_view quoted =
        std::string_view(printed).substr(opening.size(), printed.size() - opening.size() - 1);
    KELM_FUZZ_CHECK(unquoted(quoted) == std::string(text));
    return 0;
}
