// Arbitrary bytes as the input of one keep-alive connection: each request is
// parsed, routed and answered until the bytes run out or the connection would
// be closed.
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/cookie.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "http/wire.hpp"

namespace {

constexpr std::size_t kMaxHeader = 4096;  // small, so the limits are reached
constexpr std::size_t kMaxBody = 4096;

http::Handler Echo() {
  return [](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    res.body = req.body_too_large ? std::string("too large") : req.body;
    if (auto sid = http::ReadCookie(req, "sid")) res.headers.Set("X-Sid", *sid);
    co_return;
  };
}

const http::Router& TheRouter() {
  static const http::Router router = [] {
    http::Router r;
    r.Handle("GET /", Echo());
    r.Handle("GET /healthz", Echo());
    r.Handle("POST /api/", Echo());
    r.Handle("/any", Echo());
    return r;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets how many bytes each "read" delivers.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  static boost::asio::io_context ctx;
  std::string buffer;  // received and not yet consumed
  std::string head;
  for (;;) {
    http::Request req;
    http::Response res;
    http::wire::RequestParser parser(req, kMaxHeader, kMaxBody);
    parser.eager(true);
    boost::beast::error_code ec;
    bool body_too_large = false;
    while (!parser.is_done()) {
      if (buffer.empty() || ec == boost::beast::http::error::need_more) {
        if (input.empty()) return 0;  // the peer went quiet
        std::size_t n = std::min(piece, input.size());
        buffer.append(input.substr(0, n));
        input.remove_prefix(n);
      }
      std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
      buffer.erase(0, used);
      if (ec == boost::beast::http::error::body_limit) {
        body_too_large = true;
        break;
      }
      if (ec && ec != boost::beast::http::error::need_more) {
        http::wire::Refusal refusal = parser.RefusalFor(ec);
        if (refusal.status != 0) http::WriteError(res, refusal.status, refusal.message);
        return 0;
      }
    }
    req.body_too_large = body_too_large;
    boost::asio::co_spawn(ctx, TheRouter().Serve(req, res), boost::asio::detached);
    ctx.restart();
    ctx.run();
    const bool close = body_too_large || !parser.keep_alive() || http::wire::WantsClose(res);
    http::wire::WriteHead(req, res, "Mon, 02 Jan 2006 15:04:05 GMT", close, head);
    if (close) return 0;
  }
}
