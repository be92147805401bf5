/*
 * Reads a Range header in stages, first the unit and equals sign, then the two positions around
 * the dash, and settles on the whole file as soon as a stage fails. Only a well-formed range is
 * compared with the file size, which decides between partial and unsatisfiable. In a partial
 * result first and last are both inclusive and lie within the file.
 */
#include "platform/static/ByteRange.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/http/Message.hpp"

namespace kelm::staticfiles {
namespace {

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Digits only; a value past the 64-bit range saturates (it lies past any file's end anyway).
std::optional<std::int64_t> parsePosition(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // The test runs before the multiplication, which could otherwise overflow the signed type.
        // With 922337203685477580 so far, a 7 still fits exactly and an 8 gives kMax.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

// Consumes the unit and the equals sign from `text`, which may be left partly consumed when the
// result is false.
bool startsWithBytesUnit(std::string_view& text) {
    constexpr std::string_view kUnit = "bytes";
    if (text.size() < kUnit.size() || !http::equalsIgnoringCase(text.substr(0, kUnit.size()), kUnit)) {
        return false;
    }
    text.remove_prefix(kUnit.size());
    text = trimSpace(text);
    if (text.empty() || text.front() != '=') return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

ByteRange parseRange(std::string_view header, std::int64_t size) {
    const ByteRange whole;
    std::string_view rangeSet = trimSpace(header);
    if (!startsWithBytesUnit(rangeSet)) return whole;
    rangeSet = trimSpace(rangeSet);
    if (rangeSet.find(',') != std::string_view::npos) return whole;  // several ranges
    const std::size_t dash = rangeSet.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view firstText = trimSpace(rangeSet.substr(0, dash));
    const std::string_view lastText = trimSpace(rangeSet.substr(dash + 1));

    ByteRange range;
    if (firstText.empty()) {
        // "-n": the last n bytes.
        auto suffix = parsePosition(lastText);
        if (!suffix) return whole;
        if (*suffix == 0 || size == 0) return {ByteRange::Kind::unsatisfiable};
        // A suffix longer than the file selects all of it: n = 500 with size 200 gives 0 to 199.
        range.first = size - std::min(*suffix, size);
        range.last = size - 1;
    } else {
        auto first = parsePosition(firstText);
        if (!first) return whole;
        std::int64_t last = std::numeric_limits<std::int64_t>::max();
        if (!lastText.empty()) {
            auto parsed = parsePosition(lastText);
            if (!parsed || *parsed < *first) return whole;
            last = *parsed;
        }
        // An empty file ends here for every first position, so size - 1 below is never negative.
        if (*first >= size) return {ByteRange::Kind::unsatisfiable};
        range.first = *first;
        // With size 800, "500-999" gives 500 to 799, and so does "500-", whose last starts at the
        // maximum.
        range.last = std::min(last, size - 1);
    }
    range.kind = ByteRange::Kind::partial;
    return range;
}

}  // namespace kelm::staticfiles
