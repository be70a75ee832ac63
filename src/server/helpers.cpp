/*
 * Turns results into HTTP replies and works out who the client is. ClientAddress runs first and
 * attaches one resolved Client to the request; ClientIP, IsHTTPS and, through them, AuditEvent
 * read that value later. Without the attached value they resolve again on each call, trusting
 * loopback proxies alone.
 */
#include "server/helpers.hpp"

#include "http/reply.hpp"
#include "postgres/pool.hpp"
#include "redis/client.hpp"
#include "util/strings.hpp"

namespace server {

void WriteJSON(http::Response& res, int status, std::string json) {
  res.headers.Set("Content-Type", "application/json");
  res.status = status;
  res.body = std::move(json);
  res.body += '\n';
}

bool ReadBody(const http::Request& req, http::Response& res, const std::vector<BodyField>& fields) {
  if (!req.body_too_large && DecodeBody(req.body, fields)) return true;
  WriteError(res, 400, "invalid body");
  return false;
}

void WriteInternalError(http::Response& res) { WriteError(res, 500, "internal server error"); }

namespace {
// Seconds a client is asked to wait after an outage reply.
constexpr std::string_view kRetryAfter = "5";
}  // namespace

void WriteInternalError(http::Response& res, const util::Error& cause) {
  // The cause picks the status and goes no further: its text is not put in the reply.
  if (postgres::IsUnavailable(cause) || redis::IsUnavailable(cause)) {
    WriteUnavailable(res);
  } else {
    WriteInternalError(res);
  }
}

void WriteUnavailable(http::Response& res) {
  WriteError(res, 503, "service unavailable");
  res.headers.Set("Retry-After", std::string(kRetryAfter));
}

void WriteUnavailablePage(http::Response& res) {
  res.status = 503;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.headers.Set("Retry-After", std::string(kRetryAfter));
  res.body =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vantrel</title>"
      "</head>\n<body><p>Vantrel is temporarily unavailable. Please try again in a moment."
      "</p></body></html>\n";
}

namespace {

// The X-Forwarded-For entries of every such field, in order, trimmed.
std::vector<std::string_view> ForwardedFor(const http::Request& req) {
  std::vector<std::string_view> out;
  for (std::string_view v : req.headers.Values("X-Forwarded-For")) {
    while (true) {
      std::size_t comma = v.find(',');
      // An empty element, as between two commas, stays in the list as an empty entry.
      out.push_back(util::TrimSpace(v.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

Client ResolveClient(const http::Request& req, const util::AddrRanges& trusted) {
  Client c;
  auto peer = util::PeerHost(req.remote_addr);
  if (peer) c.ip = peer->String();
  // From an untrusted peer the forwarding headers are ignored: the address stays the peer's and
  // https stays false.
  if (!peer || !trusted.Contains(*peer)) return c;
  c.https = util::EqualFoldASCII(req.headers.Get("X-Forwarded-Proto"), "https");
  std::vector<std::string_view> chain = ForwardedFor(req);
  if (chain.empty()) return c;
  std::optional<util::IPAddr> chosen;
  // Walks from the nearest hop outwards, since entries further left may have been written by the
  // client itself. With the chain "A, B, P" and P trusted, P is passed over and B, not trusted,
  // becomes the client; A is never looked at. An entry that does not parse also ends the walk, but
  // leaves chosen empty, so the peer's address stands.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    chosen = util::IPAddr::Parse(*it);
    if (!chosen || !trusted.Contains(*chosen)) break;
  }
  // Every entry trusted: the loop ended on the left-most one.
  if (chosen) c.ip = chosen->String();
  return c;
}

const util::AddrRanges& LoopbackProxies() {
  // Built once, on first use, from fixed text; the returned reference stays valid for later
  // callers.
  static const util::AddrRanges ranges = *util::AddrRanges::Parse({"127.0.0.0/8", "::1/128"});
  return ranges;
}

http::Handler ClientAddress(std::shared_ptr<const util::AddrRanges> trusted, http::Handler next) {
  return [trusted = std::move(trusted), next = std::move(next)](
             http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    // Must happen before next runs, so that the handlers below all see the same client.
    req.SetValue(std::make_shared<const Client>(ResolveClient(req, *trusted)));
    co_await next(req, res);
  };
}

std::string ClientIP(const http::Request& req) {
  if (const Client* c = req.Value<Client>()) return c->ip;
  return ResolveClient(req, LoopbackProxies()).ip;
}

bool IsHTTPS(const http::Request& req) {
  if (const Client* c = req.Value<Client>()) return c->https;
  return ResolveClient(req, LoopbackProxies()).https;
}

std::string UserAgent(const http::Request& req) {
  std::string_view ua = req.headers.Get("User-Agent");
  if (ua.size() > kMaxUserAgent) {
    // Reading ua[cut] is in range because the text is longer than the limit. If a three-byte
    // character starts at byte 510, bytes 512 and 511 are continuation bytes, so cut goes from 512
    // to 510 and the whole character is dropped.
    std::size_t cut = kMaxUserAgent;
    // Back off over continuation bytes (10xxxxxx) to the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(ua[cut]) & 0xC0) == 0x80) --cut;
    ua = ua.substr(0, cut);
  }
  return std::string(ua);
}

audit::Event AuditEvent(const http::Request& req, std::string type, std::int64_t user_id, bool ok,
                        std::string detail) {
  audit::Event e;
  e.user_id = user_id;
  e.type = std::move(type);
  e.ok = ok;
  e.detail = std::move(detail);
  // May be empty, when the peer has no valid address.
  e.ip = ClientIP(req);
  e.user_agent = UserAgent(req);
  return e;
}

boost::asio::awaitable<void> Healthz(http::Request&, http::Response& res) {
  // Asks no store, so a 200 says that the process answers, not that PostgreSQL or Redis can be
  // reached.
  WriteJSON(res, 200, R"({"status":"ok"})");
  co_return;
}

boost::asio::awaitable<void> Favicon(http::Request&, http::Response& res) {
  res.status = 204;
  co_return;
}

}  // namespace server
