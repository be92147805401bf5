/*
 * Reduces absolute-form targets to path and query, and splits a path into decoded segments. Both
 * functions work on the target as it was sent and return new strings, so the results do not depend
 * on the input staying alive. Splitting comes before decoding, which keeps an escaped slash inside
 * its segment.
 */
#include "platform/http/RequestTarget.hpp"

namespace kelm::http {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes one segment into `out`; false on a "%" not followed by two hex digits.
bool decodeSegment(std::string_view raw, std::string& out) {
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out.push_back(raw[i]);
            continue;
        }
        // Both digits must lie inside this segment: "%4" has size 2 and fails at i = 0, while
        // "%41" has size 3 and gives 'A'.
        if (i + 2 >= raw.size()) return false;
        const int high = hexValue(raw[i + 1]);
        const int low = hexValue(raw[i + 2]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Only text is lowered, so prefix must be given in lower case.
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> originForm(std::string_view target) {
    std::string_view rest;
    if (startsWithIgnoringCase(target, "http://")) {
        rest = target.substr(7);
    } else if (startsWithIgnoringCase(target, "https://")) {
        rest = target.substr(8);
    } else {
        return std::nullopt;
    }
    const std::size_t pathStart = rest.find_first_of("/?");
    if (pathStart == std::string_view::npos) return "/";
    std::string origin(rest.substr(pathStart));
    if (origin.front() == '?') origin.insert(origin.begin(), '/');
    return origin;
}

std::optional<std::vector<std::string>> decodePathSegments(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    if (path.empty() || path.front() != '/') return std::nullopt;
    path.remove_prefix(1);
    std::vector<std::string> segments;
    for (;;) {
        const std::size_t slash = path.find('/');
        segments.emplace_back();
        // "/a%2Fb/c" gives "a/b" and "c", so a decoded segment may itself contain a slash. For the
        // last segment slash is npos and substr takes the rest; "/" alone gives one empty segment.
        if (!decodeSegment(path.substr(0, slash), segments.back())) return std::nullopt;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

}  // namespace kelm::http
