// Parses one request from bytes the connection has received, straight into a Request that the
// connection reuses (its strings and header list keep their storage from request to request).
// Beast's parser does the HTTP syntax, framing and limits; this class only stores what it
// reports. One parser per request; it belongs to the connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>

// GCC's sanitizer builds warn about a boost::optional inside the parser that is always set
// before use; the warning lands on Beast's lines, so it is silenced for them alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop

#include "platform/http/Message.hpp"

namespace kelm::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    RequestParser(Request& request, std::size_t maxHeaderBytes, std::size_t maxBodyBytes);

    // The request asked for "100 Continue" before it sends its body.
    bool expectsContinue() const { return expectsContinue_; }

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb method, string_view methodText,
                         string_view target, int version, error_code& ec) override;
    void on_response_impl(int status, string_view reason, int version, error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                           error_code& ec) override;
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, string_view extensions,
                              error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body,
                                   error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    Request& request_;
    std::size_t maxBodyBytes_;
    std::size_t fieldCount_ = 0;
    bool expectsContinue_ = false;
};

}  // namespace kelm::http
