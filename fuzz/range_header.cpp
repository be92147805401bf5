// The Range header parser of the static files over arbitrary header text and file sizes (the
// first eight input bytes give the size). A partial answer lies inside the file; several
// ranges, or a header that does not begin with the bytes unit, give the whole file; and a
// canonical "bytes=first-last" of a partial answer reads back as the same range.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/Check.hpp"
#include "platform/static/ByteRange.hpp"

namespace {

using kelm::staticfiles::ByteRange;

// A file size from the bytes: mostly small sizes, where ranges meet the file's end, but
// every size up to the largest one now and then.
std::int64_t sizeOf(const std::uint8_t* data) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    const std::uint64_t magnitude = raw & 0x7fffffffffffffffULL;
    return static_cast<std::int64_t>((raw >> 63) != 0 ? magnitude : magnitude % 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    const std::int64_t fileSize = sizeOf(data);
    const std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);

    const ByteRange range = kelm::staticfiles::parseRange(header, fileSize);
    switch (range.kind) {
        case ByteRange::Kind::partial:
            KELM_FUZZ_CHECK(fileSize > 0);
            KELM_FUZZ_CHECK(0 <= range.first && range.first <= range.last && range.last < fileSize);
            break;
        case ByteRange::Kind::unsatisfiable:
            KELM_FUZZ_CHECK(header.find(',') == std::string_view::npos);
            break;
        case ByteRange::Kind::wholeFile:
            break;
    }
    if (header.find(',') != std::string_view::npos) {
        KELM_FUZZ_CHECK(range.kind == ByteRange::Kind::wholeFile);
    }
    if (range.kind != ByteRange::Kind::wholeFile) {
        const std::size_t start = header.find_first_not_of(" \t");
        KELM_FUZZ_CHECK(start != std::string_view::npos && header.size() - start > 5);
        KELM_FUZZ_CHECK(strncasecmp(header.data() + start, "bytes", 5) == 0);
    }
    if (range.kind == ByteRange::Kind::partial) {
        const std::string canonical =
            "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last);
        const ByteRange again = kelm::staticfiles::parseRange(canonical, fileSize);
        KELM_FUZZ_CHECK(again.kind == ByteRange::Kind::partial && again.first == range.first &&
                        again.last == range.last);
    }
    return 0;
}
