/*
 * Turns the callbacks of Beast's parser into a filled Request. feed() checks the version in the
 * request line once, then hands the bytes to put(), which calls back in wire order: request line,
 * fields, end of header, body. Header entries are overwritten in place, with fieldCount_ counting
 * those of the current request, so the list is exact only once on_header_impl has cut it to that
 * count. The same callback settles the framing rules and the continue and close flags, so those
 * getters mean something only after it has run.
 */
#include "platform/http/RequestParser.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/http/RequestTarget.hpp"

namespace kelm::http {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The last non-empty element of a comma-separated header value; empty when there is none.
std::string_view lastListElement(std::string_view value) {
    // Walks back from the end past empty elements: "chunked, ," yields "" twice, then "chunked". A
    // value without a comma is its own last element, even when empty, which ends the loop.
    for (;;) {
        const std::size_t comma = value.rfind(',');
        std::string_view element =
            trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1));
        if (!element.empty() || comma == std::string_view::npos) return element;
        value = value.substr(0, comma);
    }
}

}  // namespace

RequestParser::RequestParser(Request& request, std::size_t maxHeaderBytes,
                             std::size_t maxBodyBytes)
    : request_(request), maxBodyBytes_(maxBodyBytes) {
    // Beast keeps this limit in 32 bits; a larger setting is clamped, since a plain cast would
    // wrap it to a small number.
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeaderBytes, UINT32_MAX)));
    body_limit(maxBodyBytes);
    // Lets one put() go on into the body when its bytes are already in the buffer, instead of
    // stopping after the header.
    eager(true);
    // The body callbacks append, so what the previous request left must go first. Method, target
    // and version are assigned outright and need no clearing.
    request_.body.clear();
}

std::size_t RequestParser::feed(char* bytes, std::size_t size, error_code& ec) {
    // Beast reads the request line only once it is complete, so it is looked at here first.
    if (!lineChecked_ && size > 0) {
        // Without a newline the line stays unchecked, and the next call searches again from the
        // first byte.
        if (const auto* end = static_cast<const char*>(std::memchr(bytes, '\n', size))) {
            lineChecked_ = true;
            if (!checkVersion(bytes, static_cast<std::size_t>(end - bytes))) {
                unsupportedVersion_ = true;
                ec = boost::beast::http::error::bad_version;
                return 0;
            }
        }
    }
    return put(boost::asio::const_buffer(bytes, size), ec);
}

bool RequestParser::checkVersion(char* line, std::size_t length) {
    if (length > 0 && line[length - 1] == '\r') --length;
    // "... HTTP/d.d": anything else is left to Beast, which refuses it.
    constexpr std::string_view prefix = " HTTP/";
    if (length < prefix.size() + 3) return true;
    // For "GET / HTTP/1.7" the length is 14, so the last 9 characters, " HTTP/1.7", start at
    // offset 5. The 7 then becomes 1, and Beast reads an HTTP/1.1 line of the same length.
    char* version = line + length - (prefix.size() + 3);
    if (std::string_view(version, prefix.size()) != prefix) return true;
    char* major = version + prefix.size();
    if (!isDigit(major[0]) || major[1] != '.' || !isDigit(major[2])) return true;
    if (major[0] != '1') return false;
    if (major[2] > '1') major[2] = '1';
    return true;
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view methodText,
                                    string_view target, int version, error_code&) {
    request_.method.assign(methodText.data(), methodText.size());
    const std::string_view sent(target.data(), target.size());
    if (auto origin = originForm(sent)) {
        request_.target = std::move(*origin);
    } else {
        request_.target.assign(sent);
    }
    request_.version = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
    ec = boost::beast::http::error::bad_method;
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view nameText,
                                  string_view value, error_code&) {
    // Entries past the count are reused, not freed, so a connection that sends the same
    // headers on every request stops allocating for them.
    if (fieldCount_ < request_.headers.size()) {
        auto& entry = request_.headers[fieldCount_];
        entry.first.assign(nameText.data(), nameText.size());
        entry.second.assign(value.data(), value.size());
    } else {
        request_.headers.emplace_back(std::string(nameText.data(), nameText.size()),
                                      std::string(value.data(), value.size()));
    }
    ++fieldCount_;
}

void RequestParser::on_header_impl(error_code& ec) {
    // Cuts entries left from an earlier request with more fields: 8 old ones and 5 new ones leave
    // 5. Without this the loop below and header() would see stale values.
    request_.headers.resize(fieldCount_);
    bool transferEncoding = false;
    bool contentLength = false;
    std::string_view finalCoding;
    for (const auto& [name, value] : request_.headers) {
        if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            transferEncoding = true;
            // The codings of several fields form one list, in order.
            if (auto last = lastListElement(value); !last.empty()) finalCoding = last;
        } else if (equalsIgnoringCase(name, "Content-Length")) {
            contentLength = true;
        }
    }
    if (transferEncoding) {
        // "gzip, chunked" passes; "chunked, gzip" does not, nor does an empty value, which leaves
        // finalCoding empty.
        if (contentLength || !equalsIgnoringCase(finalCoding, "chunked")) {
            ec = boost::beast::http::error::bad_transfer_encoding;
            return;
        }
        if (request_.version < 11) closeAfterAnswer_ = true;
    }
    // An HTTP/1.0 request leaves the flag false even if it carries an Expect field.
    if (request_.version >= 11) {
        auto expect = request_.header("Expect");
        expectsContinue_ = expect && equalsIgnoringCase(*expect, "100-continue");
    }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                                      error_code&) {
    // The client chooses this number, so the reservation is capped at the body limit. A chunked
    // body has no length up front and grows as it is appended.
    if (contentLength) {
        request_.body.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(*contentLength, maxBodyBytes_)));
    }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
    request_.body.append(body.data(), body.size());
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
    // Chunks are joined back to back, so the body reads the same whether it was sent chunked or
    // with a length.
    request_.body.append(body.data(), body.size());
    return body.size();
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace kelm::http
