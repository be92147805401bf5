#include "platform/http/RequestParser.hpp"

#include <algorithm>

namespace kelm::http {

RequestParser::RequestParser(Request& request, std::size_t maxHeaderBytes,
                             std::size_t maxBodyBytes)
    : request_(request), maxBodyBytes_(maxBodyBytes) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeaderBytes, UINT32_MAX)));
    body_limit(maxBodyBytes);
    eager(true);
    request_.body.clear();
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view methodText,
                                    string_view target, int version, error_code&) {
    request_.method.assign(methodText.data(), methodText.size());
    request_.target.assign(target.data(), target.size());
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

void RequestParser::on_header_impl(error_code&) {
    request_.headers.resize(fieldCount_);
    if (request_.version >= 11) {
        auto expect = request_.header("Expect");
        expectsContinue_ = expect && equalsIgnoringCase(*expect, "100-continue");
    }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                                      error_code&) {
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
    request_.body.append(body.data(), body.size());
    return body.size();
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace kelm::http
