#include "platform/text/ControlEscape.hpp"

#include <algorithm>

#include "platform/text/Digits.hpp"

namespace kelm::text {
namespace {

bool isControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

bool hasControlBytes(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return isControlByte(static_cast<unsigned char>(c)); });
}

std::string escapeControlBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!isControlByte(byte)) {
            out.push_back(c);
            continue;
        }
        out.push_back('\\');
        switch (byte) {
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.push_back('x');
                appendHexByte(out, byte);
        }
    }
    return out;
}

}  // namespace kelm::text
