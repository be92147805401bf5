/*
 * Renders a Redis reply as one line of printable ASCII text, a kind name followed by its value. A
 * reply tree is walked recursively: appendReply writes a scalar itself and passes an array to
 * appendArrayReply, which calls back for each element it shows. Every piece is appended to the one
 * string the caller owns. The printer for flat replies uses the same quoting and array helpers, so
 * a change to the format here alters both outputs.
 */
#include "platform/redis/PrintReply.hpp"

#include <array>

#include "platform/redis/Reply.hpp"
#include "platform/text/Digits.hpp"

namespace kelm::redis {
namespace {

// The escape of every code below 32: a control name, or a letter for 7..13.
constexpr std::array<std::string_view, 32> controlNames{
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",  "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// Applies to each array separately, so nested arrays can together print more elements than this.
constexpr std::size_t maxPrintedElements = 100;

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

void appendQuotedReplyText(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, byte 200 would read as -56, pass the test for codes below 32 and
        // index controlNames out of range.
        const auto code = static_cast<unsigned char>(text[i]);
        const bool hasNext = i + 1 < text.size();
        const unsigned char next = hasNext ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (code == '"') {
            out += "\\\"";
        } else if (code == '\\') {
            out += "\\\\";
        } else if (code >= 32 && code <= 126) {
            out += static_cast<char>(code);
        } else if (code < 32) {
            out += '\\';
            out += controlNames[code];
            // "\SOH" would read back as one character: keep \SO and H apart.
            if (code == 14 && hasNext && next == 'H') out += "\\&";
        } else if (code == 127) {
            out += "\\DEL";
        } else {
            // Only 128 to 255 get here, so the number has three digits: byte 200 followed by '1'
            // gives \200\&1.
            out += '\\';
            out += text::decimal(code);
            // "\2001" would read back as code 2001: end the number before a digit.
            if (hasNext && isDigit(next)) out += "\\&";
        }
    }
    out += '"';
}

namespace {

void appendReply(std::string& out, ReplyView reply) {
    const auto quoted = [&](std::string_view kind) {
        out += kind;
        appendQuotedReplyText(out, reply.str());
    };
    switch (reply.kind()) {
        case ReplyKind::Error:
            quoted("Error ");
            return;
        case ReplyKind::Status:
            quoted("Status ");
            return;
        case ReplyKind::Bulk:
            quoted("Bulk ");
            return;
        case ReplyKind::Integer:
            out += "Integer ";
            out += text::decimal(reply.integer());
            return;
        case ReplyKind::Nil:
            out += "Nil";
            return;
        case ReplyKind::Array:
            appendArrayReply(out, reply.size(),
                             [&reply](std::string& text, std::size_t i) { appendReply(text, reply.at(i)); });
            return;
        case ReplyKind::Other:
            out += "Other";
            return;
    }
}

}  // namespace

std::string printErrorReply(std::string_view text) {
    std::string out = "Error ";
    // The 2 is for the quotes; escapes need more, and the string then grows as usual.
    out.reserve(out.size() + text.size() + 2);
    appendQuotedReplyText(out, text);
    return out;
}

void appendArrayReply(std::string& out, std::size_t size,
                      const std::function<void(std::string&, std::size_t)>& appendElement) {
    out += "Array [";
    const std::size_t shown = size < maxPrintedElements ? size : maxPrintedElements;
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += ", ";
        appendElement(out, i);
    }
    // With 250 elements, 100 are printed and ", ... 150 more" follows; exactly 100 get no suffix,
    // and an empty array gives "Array []".
    if (shown < size) {
        out += ", ... ";
        out += text::decimal(size - shown);
        out += " more";
    }
    out += ']';
}

std::string printReply(ReplyView reply) {
    std::string out;
    appendReply(out, reply);
    return out;
}

}  // namespace kelm::redis
