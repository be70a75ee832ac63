/*
 * Turns request bytes into a Request and a Response into the head of a reply. Beast calls the
 * parser's callbacks in wire order, and each writes straight into the caller's Request: request
 * line, fields, end of header, then body. A callback that rejects something records the answer in
 * refusal_ and sets an error code that stops the parse; RefusalFor later maps that code back to
 * the reply. ParseBuffered drives the same callbacks over bytes in memory. WriteHead builds the
 * head in a caller's buffer and hands back a view of the body to send after it.
 */
#include "http/wire.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>

#include "http/cookie.hpp"
#include "http/path.hpp"
#include "http/reply.hpp"

namespace http::wire {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// req is held by reference and must outlive the parser. Headers and body are appended, never
// cleared, so it has to start out empty.
RequestParser::RequestParser(Request& req, std::size_t max_header_bytes, std::size_t max_body_bytes)
    : req_(req), max_body_bytes_(max_body_bytes) {
  // Beast takes this limit as 32 bits; without the clamp 2^32 + 10 would wrap to a limit of 10
  // bytes.
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_header_bytes, UINT32_MAX)));
  body_limit(max_body_bytes);
}

// bad_value only stops the parse; the answer itself sits in refusal_. The message is kept as a
// view, so pass a literal or something else that outlives the parser.
void RequestParser::Refuse(int status, std::string_view message, error_code& ec) {
  refusal_ = Refusal{status, message};
  ec = bhttp::error::bad_value;
}

namespace {

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

void RequestParser::on_request_impl(bhttp::verb, sv method_in, sv target_in, int version,
                                    error_code& ec) {
  std::string_view method = method_in;
  std::string_view target = target_in;
  req_.method.assign(method);
  req_.target.assign(target);
  req_.version = version;

  // origin-form "/path?query" or absolute-form "http://host/path?query".
  std::string_view rest;
  if (target.starts_with('/')) {
    rest = target;
  } else if (StartsWithFold(target, "http://") || StartsWithFold(target, "https://")) {
    std::string_view after = target.substr(target.find("//") + 2);
    std::size_t end = after.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  } else {
    // The other request forms, "*" and the "host:port" of CONNECT, end here.
    return Refuse(400, "Bad Request", ec);
  }
  // For "/a?b=c" q is 2, giving raw_path "/a" and raw_query "b=c". Without a query q is npos and
  // substr takes the whole of rest.
  std::size_t q = rest.find('?');
  // Browsers take a backslash for a slash, so a path holding one could turn
  // the redirect to its cleaned form into one to another host.
  if (rest.substr(0, q).find('\\') != std::string_view::npos) return Refuse(400, "Bad Request", ec);
  req_.raw_path.assign(rest.substr(0, q));
  if (q != std::string_view::npos) req_.raw_query.assign(rest.substr(q + 1));
  auto decoded = DecodePath(req_.raw_path);
  if (!decoded) return Refuse(400, "Bad Request", ec);
  req_.path = std::move(*decoded);
}

void RequestParser::on_field_impl(bhttp::field f, sv name_in, sv value_in, error_code& ec) {
  std::string_view name = name_in;
  std::string_view value = value_in;
  if (header_done_) return;  // trailer fields of a chunked body are not headers
  // Header look-ups are linear: a bounded count keeps each request cheap.
  if (++fields_ > kMaxHeaderFields) return Refuse(431, "Request Header Fields Too Large", ec);
  // Only counted here: that Host is missing can't be known before the header ends, so
  // on_header_impl judges the count.
  if (f == bhttp::field::host) ++hosts_;
  // The whole value must match, since the parser undoes chunking only: with "gzip, chunked" the
  // handler would get a body that is still compressed.
  if (f == bhttp::field::transfer_encoding && !EqualFold(value, "chunked")) {
    return Refuse(501, "Unsupported transfer encoding", ec);
  }
  if (f == bhttp::field::expect) {
    if (!EqualFold(value, "100-continue")) return Refuse(417, "Expectation Failed", ec);
    // HTTP/1.0 has no interim replies, so the expectation of such a client is ignored.
    expect_continue_ = req_.version >= 11;
  }
  // Beast's views hold only during the callback, hence the copies.
  req_.headers.Add(std::string(name), std::string(value));
}

void RequestParser::on_header_impl(error_code& ec) {
  header_done_ = true;
  // HTTP/1.1 needs exactly one Host field; HTTP/1.0 may leave it out but not repeat it.
  if (hosts_ > 1 || (hosts_ == 0 && req_.version >= 11)) return Refuse(400, "Bad Request", ec);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code&) {
  if (content_length) {
    // The length is only the client's claim, so the reservation is capped at the body limit. A
    // chunked body has no length and grows as it arrives.
    req_.body.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(*content_length, max_body_bytes_)));
  }
}

std::size_t RequestParser::on_body_impl(sv body, error_code&) {
  // Returning the full size tells Beast that every byte was taken.
  req_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, sv body, error_code&) {
  // Chunks are joined without their framing, so the handler sees the same body however it was
  // sent.
  req_.body.append(body.data(), body.size());
  return body.size();
}

Refusal RequestParser::RefusalFor(error_code ec) const {
  // This must come first: the code set by Refuse is bad_value, which would turn a 431 for the
  // 101st field into a 400 below.
  if (refusal_.status != 0) return refusal_;
  // bad_method serves only to get at Beast's HTTP error category.
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) {
    return {};  // transport errors: the peer is gone or the socket was closed
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return {};
  if (ec == bhttp::error::header_limit) return {431, "Request Header Fields Too Large"};
  return {400, "Bad Request"};
}

ParseResult ParseBuffered(std::string_view data, Request& req, std::size_t max_header_bytes,
                          std::size_t max_body_bytes) {
  RequestParser parser(req, max_header_bytes, max_body_bytes);
  // Lets one put run on from the header into the body instead of returning after each element.
  // Bytes beyond the request stay unconsumed.
  parser.eager(true);
  ParseResult out;
  beast::error_code ec;
  while (!parser.is_done()) {
    std::size_t n = parser.put(boost::asio::buffer(data.substr(out.consumed)), ec);
    out.consumed += n;
    // A put that takes nothing and reports no error would repeat forever on the same bytes, so it
    // too counts as needing more.
    if (ec == bhttp::error::need_more || (!ec && n == 0)) {
      out.kind = ParseResult::kNeedMore;
      return out;
    }
    // Checked before RefusalFor, which would make a 400 of it.
    if (ec == bhttp::error::body_limit) {
      out.kind = ParseResult::kBodyTooLarge;
      return out;
    }
    if (ec) {
      out.kind = ParseResult::kRefused;
      out.refusal = parser.RefusalFor(ec);
      return out;
    }
  }
  out.kind = ParseResult::kComplete;
  return out;
}

namespace {

bool HasCloseToken(std::string_view v) {
  while (!v.empty()) {
    std::size_t comma = v.find(',');
    std::string_view tok = v.substr(0, comma);
    while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
    if (EqualFold(tok, "close")) return true;
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would remove nothing.
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  // A line break in a value would end the field and start another; "a\r\nX: b" stays one line this
  // way.
  for (char c : v) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
}

void AppendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so to_chars can't run out of room.
  char buf[24];
  auto [end, _] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

// WriteHead drops the handler's Connection header, so a "close" in it takes effect only through
// this check and the close argument.
bool WantsClose(const Response& res) {
  if (res.close) return true;
  for (std::string_view v : res.headers.Values("Connection")) {
    if (HasCloseToken(v)) return true;
  }
  return false;
}

// The returned view points into res.body, so res must stay alive and unchanged until the body is
// sent.
std::string_view WriteHead(const Request& req, const Response& res, std::string_view date,
                           bool close, std::string& out) {
  int status = (res.status >= 100 && res.status <= 999) ? res.status : 500;
  out.clear();
  out += req.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  AppendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out += "status code ";
    AppendNumber(out, static_cast<std::uint64_t>(status));
  } else {
    out += text;
  }
  out += "\r\n";

  bool has_date = false;
  std::string_view handler_length;
  for (const auto& [name, value] : res.headers) {
    if (!IsToken(name)) continue;
    if (EqualFold(name, "Content-Length")) {
      if (handler_length.empty()) handler_length = value;
      continue;
    }
    // A handler's "Transfer-Encoding: chunked" would contradict the Content-Length written below.
    if (EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection")) continue;
    if (EqualFold(name, "Date")) has_date = true;
    out += name;
    out += ": ";
    AppendValue(out, value);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += date;
    out += "\r\n";
  }

  const bool no_content = status < 200 || status == 204 || status == 304;
  const bool head = req.method == "HEAD";
  if (!no_content) {
    out += "Content-Length: ";
    std::uint64_t length = res.body.size();
    // A HEAD handler may announce the length of a body it did not produce.
    if (head && res.body.empty() && !handler_length.empty()) {
      std::uint64_t n = 0;
      auto [p, err] =
          std::from_chars(handler_length.data(), handler_length.data() + handler_length.size(), n);
      // The whole value has to be a number: "512" is announced as 512, while "512x" or "-1" leaves
      // the length at 0.
      if (err == std::errc() && p == handler_length.data() + handler_length.size()) length = n;
    }
    AppendNumber(out, length);
    out += "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (req.version == 10) {
    // HTTP/1.0 closes by default, so staying open must be said; for HTTP/1.1 it is the default.
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (head || no_content) return {};
  return res.body;
}

}  // namespace http::wire
