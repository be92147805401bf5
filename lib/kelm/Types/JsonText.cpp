#include "lib/kelm/Types/JsonText.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "platform/text/Digits.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm {
namespace {

using text::appendHexByte;

// Escapes valid UTF-8: only ASCII needs looking at, and runs of plain bytes go out whole.
void appendEscaped(std::string& out, std::string_view text) {
    std::size_t plainFrom = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text, plainFrom, i - plainFrom);
        plainFrom = i + 1;
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                appendHexByte(out, byte);
                break;
        }
    }
    out.append(text, plainFrom, text.size() - plainFrom);
}

// Per byte: true for the bytes that plain text never holds (below 0x20, '"', '\\', 0x80 and up).
constexpr std::array<bool, 256> needsCare = [] {
    std::array<bool, 256> table{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        table[byte] = byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\';
    }
    return table;
}();

// True when every byte is printable ASCII other than the quote and the backslash: such text
// (digests, most paths) goes out as it is. Eight bytes are tested at a time (the classic
// "has a byte less than n" word tricks), the rest one by one.
bool plainAscii(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const auto hasZeroByte = [](std::uint64_t word) { return (word - ones) & ~word & highs; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        const std::uint64_t below20 = (word - ones * 0x20) & ~word & highs;
        if ((word & highs) | below20 | hasZeroByte(word ^ (ones * '"')) |
            hasZeroByte(word ^ (ones * '\\'))) {
            return false;
        }
    }
    for (; i < text.size(); ++i) {
        if (needsCare[static_cast<unsigned char>(text[i])]) return false;
    }
    return true;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    if (plainAscii(text)) {
        out.append(text);
    } else if (text::isValidUtf8(text)) {
        appendEscaped(out, text);
    } else {
        appendEscaped(out, text::toValidUtf8(text));
    }
    out.push_back('"');
}

JsonObject& JsonObject::add(std::string key, bool value) {
    return addRaw(std::move(key), value ? "true" : "false");
}

JsonObject& JsonObject::add(std::string key, std::string_view value) {
    std::string text;
    text.reserve(value.size() + 2);
    appendJsonString(text, value);
    return addRaw(std::move(key), std::move(text));
}

JsonObject& JsonObject::addRaw(std::string key, std::string valueText) {
    const auto same = std::find_if(members_.begin(), members_.end(),
                                   [&key](const auto& member) { return member.first == key; });
    if (same != members_.end()) {
        same->second = std::move(valueText);
    } else {
        members_.emplace_back(std::move(key), std::move(valueText));
    }
    return *this;
}

std::string JsonObject::text() const {
    std::vector<const std::pair<std::string, std::string>*> sorted;
    sorted.reserve(members_.size());
    for (const auto& member : members_) sorted.push_back(&member);
    // std::string compares its chars as unsigned bytes, which is the order the keys need.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    std::string out = "{";
    for (const auto* member : sorted) {
        if (out.size() > 1) out.push_back(',');
        appendJsonString(out, member->first);
        out.push_back(':');
        out += member->second;
    }
    out.push_back('}');
    return out;
}

}  // namespace kelm
