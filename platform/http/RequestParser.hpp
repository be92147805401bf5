// Parses one request from bytes the connection has received, straight into a Request that the
// connection reuses (its strings and header list keep their storage from request to request).
// Beast's parser does the HTTP syntax, framing and limits; this class stores what it reports
// and adds what Beast does not do:
// - a request line of HTTP/1.2 or any higher minor version of HTTP/1 is parsed and served as
//   HTTP/1.1; a well-formed version of another major (HTTP/2.0, HTTP/0.9) is refused with
//   bad_version and unsupportedVersion() set (505);
// - an absolute-form target ("http://host/a.bin") is stored in its origin form ("/a.bin");
// - a Transfer-Encoding whose final coding is not "chunked", or one together with a
//   Content-Length, is refused with bad_transfer_encoding (400): the length of such a body
//   cannot be known, and guessing it lets a request hide inside another;
// - an HTTP/1.0 request with a Transfer-Encoding is answered and then the connection closed
//   (closeAfterAnswer()), since HTTP/1.0 has no such framing.
// One parser per request; it belongs to the connection's thread.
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

    // Gives the parser the buffered bytes of the request, from its first byte on, as put()
    // does; returns how many it used. May rewrite the version of the request line in place,
    // before Beast reads it (the bytes keep their length).
    std::size_t feed(char* bytes, std::size_t size, boost::beast::error_code& ec);

    // The request asked for "100 Continue" before it sends its body.
    bool expectsContinue() const { return expectsContinue_; }
    // The request line names an HTTP version whose major is not 1.
    bool unsupportedVersion() const { return unsupportedVersion_; }
    // The connection must close after this request's answer, whatever keep_alive() says.
    bool closeAfterAnswer() const { return closeAfterAnswer_; }

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    // Looks at the version of a complete request line; false for an unsupported major.
    bool checkVersion(char* line, std::size_t length);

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
    bool lineChecked_ = false;
    bool expectsContinue_ = false;
    bool unsupportedVersion_ = false;
    bool closeAfterAnswer_ = false;
};

}  // namespace kelm::http
