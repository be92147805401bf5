/*
 * Turns one reply node into a typed result by checking its kind first and its content second. The
 * accessors of ReplyView answer 0 or empty text for a wrong kind, so the kind check is what keeps
 * such a reply from passing as a real value. The list readers are all or nothing: one element that
 * is not a bulk string makes the whole result nullopt.
 */
#include "platform/redis/Readers.hpp"

#include <charconv>
#include <cstddef>

namespace kelm::redis {
namespace {

// Takes the run of digits behind an optional sign and ignores the rest: "-12ms" gives -12 and "+7"
// gives 7, while "-", "" and "abc" give nullopt. Digits beyond the range of long long also give
// nullopt, not a clamped value.
std::optional<long long> leadingInteger(std::string_view text) {
    std::size_t start = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        start = 1;
    }
    std::size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == start) return std::nullopt;
    // Parsed with the sign so that the most negative value fits.
    const std::string_view digits = text.substr(start, end - start);
    // from_chars accepts a minus but no plus, so a leading plus is dropped here.
    std::string signedDigits = negative ? "-" : "";
    signedDigits += digits;
    long long value = 0;
    const auto [ptr, error] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || ptr != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<long long> readInteger(ReplyView reply) {
    switch (reply.kind()) {
        case ReplyKind::Integer: return reply.integer();
        case ReplyKind::Status:
        case ReplyKind::Bulk: return leadingInteger(reply.str());
        default: return std::nullopt;
    }
}

std::optional<bool> readTruth(ReplyView reply) {
    if (reply.kind() != ReplyKind::Integer) return std::nullopt;
    if (reply.integer() == 1) return true;
    if (reply.integer() == 0) return false;
    return std::nullopt;
}

std::optional<std::string_view> readStatus(ReplyView reply) {
    if (reply.kind() != ReplyKind::Status) return std::nullopt;
    return reply.str();
}

std::optional<std::optional<std::string_view>> readOptionalBytes(ReplyView reply) {
    // The inner optional is spelled out because a plain nullopt would empty the outer one and read
    // as a wrong kind.
    if (reply.kind() == ReplyKind::Nil) return std::optional<std::string_view>();
    if (reply.kind() != ReplyKind::Bulk) return std::nullopt;
    return std::optional<std::string_view>(reply.str());
}

std::optional<std::vector<std::string_view>> readBytesList(ReplyView reply) {
    if (reply.kind() != ReplyKind::Array) return std::nullopt;
    std::vector<std::string_view> list;
    list.reserve(reply.size());
    for (std::size_t i = 0; i < reply.size(); ++i) {
        const ReplyView element = reply.at(i);
        if (element.kind() != ReplyKind::Bulk) return std::nullopt;
        list.push_back(element.str());
    }
    return list;
}

std::optional<std::vector<std::pair<std::string_view, std::string_view>>> readPairs(ReplyView reply) {
    // An odd count is refused before the loop, so i + 1 stays below size() and at() cannot throw.
    if (reply.kind() != ReplyKind::Array || reply.size() % 2 != 0) return std::nullopt;
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    pairs.reserve(reply.size() / 2);
    for (std::size_t i = 0; i < reply.size(); i += 2) {
        const ReplyView field = reply.at(i);
        const ReplyView value = reply.at(i + 1);
        if (field.kind() != ReplyKind::Bulk || value.kind() != ReplyKind::Bulk) return std::nullopt;
        pairs.emplace_back(field.str(), value.str());
    }
    return pairs;
}

}  // namespace kelm::redis
