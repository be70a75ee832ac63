// The HTTP/1.1 wire format behind the server: a request parser that fills a
// Request directly, and the response head writer. Internal to the module (the
// server, tests and the fuzzer include it); it pulls in Beast.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http::wire {

// A reply the server sends instead of calling the handler. status 0: close
// the connection without a reply.
struct Refusal {
  int status = 0;
  std::string_view message;
};

// Header fields per request; more get 431.
inline constexpr int kMaxHeaderFields = 100;

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using sv = boost::beast::string_view;

  RequestParser(Request& req, std::size_t max_header_bytes, std::size_t max_body_bytes);

  // The client asked for "100 Continue" before sending its body.
  bool expects_continue() const { return expect_continue_; }

  // What to answer after the parse error ec. Body-limit errors are not
  // refusals (the handler sees body_too_large); callers check them first.
  Refusal RefusalFor(error_code ec) const;

 private:
  void on_request_impl(boost::beast::http::verb, sv method, sv target, int version,
                       error_code& ec) override;
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, sv name, sv value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code& ec) override;
  std::size_t on_body_impl(sv body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  void Refuse(int status, std::string_view message, error_code& ec);

  Request& req_;
  std::size_t max_body_bytes_;
  bool header_done_ = false;
  bool expect_continue_ = false;
  int hosts_ = 0;
  int fields_ = 0;
  Refusal refusal_;
};

// Outcome of parsing one request from bytes already in memory.
struct ParseResult {
  enum Kind { kComplete, kNeedMore, kBodyTooLarge, kRefused };
  Kind kind = kNeedMore;
  Refusal refusal;           // for kRefused
  std::size_t consumed = 0;  // bytes of data used
};

// Parses one request from data with the same parser and limits the server
// uses (tests, fuzzing).
ParseResult ParseBuffered(std::string_view data, Request& req, std::size_t max_header_bytes,
                          std::size_t max_body_bytes);

// Writes the status line and header block of res into out (replacing its
// content): the handler's headers (invalid names skipped, CR and LF in values
// turned into blanks; Content-Length, Transfer-Encoding and Connection are
// the server's), Date when the handler set none, Content-Length, and the
// Connection header when the connection closes (or stays open for HTTP/1.0).
// Returns the body to send after it: empty for HEAD, 1xx, 204 and 304.
std::string_view WriteHead(const Request& req, const Response& res, std::string_view date,
                           bool close, std::string& out);

// True when the response asks for the connection to be closed (res.close or
// a "close" token in its Connection header).
bool WantsClose(const Response& res);

}  // namespace http::wire
