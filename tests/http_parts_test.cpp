// The pure pieces under the server and the static files: request-target decoding, header
// lookup and replacement, HTTP dates, content types and the Range header.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/HttpDate.hpp"
#include "platform/http/Message.hpp"
#include "platform/http/RequestTarget.hpp"
#include "platform/static/ByteRange.hpp"
#include "platform/static/ContentType.hpp"

namespace kelm {
namespace {

using Segments = std::vector<std::string>;

// The target is cut at its slashes first and the percent escapes are decoded afterwards. So
// "/a%2Fb/c" gives the two segments "a/b" and "c", not three. The query goes before the cutting,
// which is why the slash in "?x=1/2" adds no segment.
TEST(DecodePathSegments, SplitsAfterTheLeadingSlashAndDecodesEachSegment) {
    struct Case {
        std::string target;
        // nullopt means the target was refused. That differs from "/", which is valid and gives
        // one empty segment.
        std::optional<Segments> segments;
    };
    // Decoding does not resolve dot segments or check for UTF-8: "%2e%2E" comes out as ".." and
    // "%ff" as a raw byte, so a caller has to expect both, and a zero byte too. A plus sign stays
    // a plus sign.
    const std::vector<Case> cases = {
        {"/", Segments{""}},
        {"/a", Segments{"a"}},
        {"/a//b/", Segments{"a", "", "b", ""}},
        {"//etc/passwd", Segments{"", "etc", "passwd"}},
        {"/kelm/?x=1/2", Segments{"kelm", ""}},
        {"/a%2Fb/c", Segments{"a/b", "c"}},
        {"/%2e%2E/x", Segments{"..", "x"}},
        {"/a+b%20c", Segments{"a+b c"}},
        {"/nul%00byte", Segments{std::string("nul\0byte", 8)}},
        {"/%ff%C3%A9", Segments{"\xff\xc3\xa9"}},
        {"/bad%", std::nullopt},
        {"/bad%4", std::nullopt},
        {"/bad%zz", std::nullopt},
        {"/bad%4g/x", std::nullopt},
        {"", std::nullopt},
        {"relative", std::nullopt},
        {"http://host/a", std::nullopt},
        {"*", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::decodePathSegments(c.target), c.segments) << c.target;
    }
}

TEST(Headers, LookupIgnoresCaseAndSetHeaderLeavesExactlyOne) {
    http::Response response;
    // The same name stands in two spellings around another header. setHeader must keep the first
    // place, drop the second match and leave X-Other alone, so three entries become two.
    response.headers = {{"content-type", "a"}, {"X-Other", "1"}, {"CONTENT-TYPE", "b"}};
    response.setHeader("Content-Type", "c");
    ASSERT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.headers[0].second, "c");
    EXPECT_EQ(response.headers[1].first, "X-Other");
    EXPECT_EQ(http::findHeader(response.headers, "x-other"), "1");
    EXPECT_EQ(http::findHeader(response.headers, "Missing"), std::nullopt);
    // A name that is not present yet is appended at the end.
    response.setHeader("New", "v");
    EXPECT_EQ(response.headers.back(), (std::pair<std::string, std::string>{"New", "v"}));

    http::Request request;
    // Only the first question mark divides path from query; the second one belongs to the query's
    // text.
    request.target = "/p/q?a=1?b";
    EXPECT_EQ(request.path(), "/p/q");
    EXPECT_EQ(request.query(), "a=1?b");
    request.target = "/p";
    EXPECT_EQ(request.query(), "");
}

TEST(HttpDate, FormatsImfFixdateAndParsesAllThreeForms) {
    EXPECT_EQ(http::formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http::formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(http::formatHttpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");

    struct Case {
        std::string text;
        std::optional<std::time_t> time;
    };
    // The first three rows write one instant in three forms; the two-digit year 94 is read as
    // 1994. The parser must consume the whole text, so trailing words, missing seconds or a zone
    // other than GMT give nullopt and not an approximate time.
    const std::vector<Case> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
        {"\"an-etag\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(http::parseHttpDate(c.text), c.time) << c.text;
}

TEST(ContentType, ComesFromTheLastExtensionOfTheFileName) {
    // Only what follows the last dot of the last path component counts, compared without regard to
    // case. So "archive.tar.gz" is gzip, while "a.html/inside" has no extension at all. Missing,
    // empty and unknown extensions fall back to application/octet-stream.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"index.html", "text/html; charset=utf-8"},
        {"dir/PAGE.HTM", "text/html; charset=utf-8"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"archive.tar.gz", "application/gzip"},
        {"archive.gz.tar", "application/x-tar"},
        {"photo.JPeG", "image/jpeg"},
        {"app.wasm", "application/wasm"},
        {"disk.iso", "application/x-iso9660-image"},
        {"video.mkv", "video/x-matroska"},
        {"data.json", "application/json; charset=utf-8"},
        {"noextension", "application/octet-stream"},
        {"a.html/inside", "application/octet-stream"},
        {"trailingdot.", "application/octet-stream"},
        {"file.unknownext", "application/octet-stream"},
        {"file.verylongextension", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(staticfiles::contentTypeFor(path), type) << path;
    }
}

TEST(ByteRange, SingleRangesAreServedOthersIgnoredOrUnsatisfiable) {
    using Kind = staticfiles::ByteRange::Kind;
    struct Case {
        std::string header;
        std::int64_t size;
        Kind kind;
        // Both positions are inclusive. The zeros merely fill the rows that have no range to
        // compare.
        std::int64_t first = 0;
        std::int64_t last = 0;
    };
    // An end past the file is cut to size - 1: "bytes=990-5000" of 1000 bytes gives 990 to 999. A
    // suffix counts back from the end, so "bytes=-10" starts at 1000 - 10 = 990, and a suffix
    // longer than the file starts at 0. Numbers beyond 64 bits act as very large positions: as an
    // end they are cut, as a start they are unsatisfiable. Lists, reversed bounds and malformed
    // text lead to the whole file.
    const std::vector<Case> cases = {
        {"bytes=0-99", 1000, Kind::partial, 0, 99},
        {"bytes=990-5000", 1000, Kind::partial, 990, 999},
        {"bytes=995-", 1000, Kind::partial, 995, 999},
        {"bytes=-10", 1000, Kind::partial, 990, 999},
        {"bytes=-5000", 1000, Kind::partial, 0, 999},
        {"bytes=0-0", 1000, Kind::partial, 0, 0},
        {"Bytes = 1 - 2 ", 1000, Kind::partial, 1, 2},
        {"bytes=10-99999999999999999999999", 1000, Kind::partial, 10, 999},
        {"bytes=1000-", 1000, Kind::unsatisfiable},
        {"bytes=1000-1001", 1000, Kind::unsatisfiable},
        {"bytes=99999999999999999999999-", 1000, Kind::unsatisfiable},
        {"bytes=-0", 1000, Kind::unsatisfiable},
        {"bytes=0-", 0, Kind::unsatisfiable},
        {"bytes=-1", 0, Kind::unsatisfiable},
        {"bytes=0-1,5-6", 1000, Kind::wholeFile},
        {"bytes=5-2", 1000, Kind::wholeFile},
        {"bytes=abc", 1000, Kind::wholeFile},
        {"bytes=1-2-3", 1000, Kind::wholeFile},
        {"bytes=-", 1000, Kind::wholeFile},
        {"bytes=+1-2", 1000, Kind::wholeFile},
        {"items=0-5", 1000, Kind::wholeFile},
        {"bytes 0-5", 1000, Kind::wholeFile},
        {"", 1000, Kind::wholeFile},
    };
    for (const auto& c : cases) {
        const auto range = staticfiles::parseRange(c.header, c.size);
        EXPECT_EQ(range.kind, c.kind) << c.header;
        if (c.kind == Kind::partial) {
            EXPECT_EQ(range.first, c.first) << c.header;
            EXPECT_EQ(range.last, c.last) << c.header;
        }
    }
}

}  // namespace
}  // namespace kelm
