/*
 * Finds a content type by cutting the extension out of the last path component, lowering its ASCII
 * letters in a small local buffer and looking it up in a sorted table by binary search. A name
 * with no dot and an empty, overlong or unknown extension all give the same default. The returned
 * views point to string literals, so they stay valid for the whole run.
 */
#include "platform/static/ContentType.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kelm::staticfiles {
namespace {

constexpr std::string_view kDefault = "application/octet-stream";

// Sorted by extension for the binary search below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 55> kTypes = {{
    {"7z", "application/x-7z-compressed"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"deb", "application/vnd.debian.binary-package"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"iso", "application/x-iso9660-image"},
    {"jar", "application/java-archive"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rar", "application/vnd.rar"},
    {"rpm", "application/x-rpm"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"torrent", "application/x-bittorrent"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "application/xml; charset=utf-8"},
    {"xz", "application/x-xz"},
    {"zip", "application/zip"},
}};

// An entry out of order could make the binary search miss extensions, so it fails the build
// instead. An array size larger than the list is caught as well, since the empty keys that fill
// the end would have to sort first.
static_assert(std::ranges::is_sorted(kTypes, {}, &std::pair<std::string_view, std::string_view>::first));

}  // namespace

std::string_view contentTypeFor(std::string_view path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return kDefault;
    const std::string_view extension = name.substr(dot + 1);
    // The longest key, "torrent", has 7 letters. An entry with more than 8 would never be found
    // unless this buffer grows with it.
    char lower[8];
    if (extension.empty() || extension.size() > sizeof lower) return kDefault;
    for (std::size_t i = 0; i < extension.size(); ++i) {
        const char c = extension[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key(lower, extension.size());
    auto found = std::ranges::lower_bound(kTypes, key, {}, &std::pair<std::string_view, std::string_view>::first);
    // lower_bound gives the first key not less than the wanted one, so equality must be checked:
    // "jpe" lands on "jpeg" and gets the default.
    return found != kTypes.end() && found->first == key ? found->second : kDefault;
}

}  // namespace kelm::staticfiles
