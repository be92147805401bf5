// Request-target decoding and the static files' confinement over arbitrary targets, taken as
// the server takes them: an absolute-form target by its origin form, which begins with "/" and
// is the target's tail (the "/" before a bare query aside). Decoded segments, percent-encoded
// again byte by byte, decode to themselves; and a path that the confinement lets through is the
// segments joined with "/", is relative, holds no NUL and no ".." (neither as a component nor
// inside one), so it never names anything above the web root.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Check.hpp"
#include "platform/http/RequestTarget.hpp"
#include "platform/static/StaticFiles.hpp"

namespace {

std::string percentEncoded(const std::vector<std::string>& segments) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string target;
    for (const std::string& segment : segments) {
        target += '/';
        for (const char c : segment) {
            const auto byte = static_cast<unsigned char>(c);
            target += '%';
            target += hex[byte >> 4];
            target += hex[byte & 15];
        }
    }
    return target;
}

std::vector<std::string_view> componentsOf(std::string_view path) {
    std::vector<std::string_view> components;
    for (;;) {
        const std::size_t slash = path.find('/');
        components.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return components;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view sent(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> origin = kelm::http::originForm(sent);
    if (origin) {
        KELM_FUZZ_CHECK(origin->starts_with('/'));
        KELM_FUZZ_CHECK(*origin == "/" || sent.ends_with(*origin) ||
                        (origin->starts_with("/?") && sent.ends_with(origin->substr(1))));
    }
    const std::string_view target = origin ? std::string_view(*origin) : sent;
    const auto segments = kelm::http::decodePathSegments(target);
    if (!segments) return 0;
    KELM_FUZZ_CHECK(!segments->empty());
    KELM_FUZZ_CHECK(target.starts_with('/'));
    KELM_FUZZ_CHECK(kelm::http::decodePathSegments(percentEncoded(*segments)) == segments);

    const std::optional<std::string> path = kelm::staticfiles::confinedPath(*segments);
    if (!path) return 0;
    KELM_FUZZ_CHECK(!path->empty());
    KELM_FUZZ_CHECK(!path->starts_with('/'));
    KELM_FUZZ_CHECK(path->find('\0') == std::string::npos);
    KELM_FUZZ_CHECK(path->find("..") == std::string::npos);
    std::string joined;
    for (std::size_t i = 0; i < segments->size(); ++i) {
        if (i > 0) joined += '/';
        joined += (*segments)[i];
    }
    KELM_FUZZ_CHECK(*path == joined);
    for (const std::string_view component : componentsOf(*path)) {
        KELM_FUZZ_CHECK(component != "..");
    }
    return 0;
}
