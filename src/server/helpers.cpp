#include "server/helpers.hpp"

#include "http/reply.hpp"
#include "util/strings.hpp"

namespace server {

void writeJSON(http::Response& res, int status, std::string json) {
  res.headers.Set("Content-Type", "application/json");
  res.status = status;
  res.body = std::move(json);
  res.body += '\n';
}

void writeError(http::Response& res, int status, std::string_view message) {
  http::WriteError(res, status, message);
}

bool readBody(const http::Request& req, http::Response& res, const std::vector<BodyField>& fields) {
  if (!req.body_too_large && DecodeBody(req.body, fields)) return true;
  writeError(res, 400, "invalid body");
  return false;
}

void writeInternalError(http::Response& res) { writeError(res, 500, "internal server error"); }

namespace {

// The X-Forwarded-For entries of every such field, in order, trimmed.
std::vector<std::string_view> forwardedFor(const http::Request& req) {
  std::vector<std::string_view> out;
  for (std::string_view v : req.headers.Values("X-Forwarded-For")) {
    while (true) {
      std::size_t comma = v.find(',');
      out.push_back(util::TrimSpace(v.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

Client resolveClient(const http::Request& req, const util::AddrRanges& trusted) {
  Client c;
  auto peer = util::PeerHost(req.remote_addr);
  if (peer) c.ip = peer->String();
  if (!peer || !trusted.Contains(*peer)) return c;
  c.https = util::EqualFoldASCII(req.headers.Get("X-Forwarded-Proto"), "https");
  std::vector<std::string_view> chain = forwardedFor(req);
  if (chain.empty()) return c;
  std::optional<util::IPAddr> chosen;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    chosen = util::IPAddr::Parse(*it);
    if (!chosen || !trusted.Contains(*chosen)) break;
  }
  // Every entry trusted: the loop ended on the left-most one.
  if (chosen) c.ip = chosen->String();
  return c;
}

const util::AddrRanges& loopbackProxies() {
  static const util::AddrRanges ranges = *util::AddrRanges::Parse({"127.0.0.0/8", "::1/128"});
  return ranges;
}

http::Handler clientAddress(std::shared_ptr<const util::AddrRanges> trusted, http::Handler next) {
  return [trusted = std::move(trusted), next = std::move(next)](
             http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    req.SetValue(std::make_shared<const Client>(resolveClient(req, *trusted)));
    co_await next(req, res);
  };
}

std::string clientIP(const http::Request& req) {
  if (const Client* c = req.Value<Client>()) return c->ip;
  return resolveClient(req, loopbackProxies()).ip;
}

bool isHTTPS(const http::Request& req) {
  if (const Client* c = req.Value<Client>()) return c->https;
  return resolveClient(req, loopbackProxies()).https;
}

std::string userAgent(const http::Request& req) {
  std::string_view ua = req.headers.Get("User-Agent");
  if (ua.size() > kMaxUserAgent) {
    std::size_t cut = kMaxUserAgent;
    // Back off over continuation bytes (10xxxxxx) to the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(ua[cut]) & 0xC0) == 0x80) --cut;
    ua = ua.substr(0, cut);
  }
  return std::string(ua);
}

audit::Event auditEvent(const http::Request& req, std::string type, std::int64_t user_id, bool ok,
                        std::string detail) {
  audit::Event e;
  e.UserID = user_id;
  e.Type = std::move(type);
  e.OK = ok;
  e.Detail = std::move(detail);
  e.IP = clientIP(req);
  e.UserAgent = userAgent(req);
  return e;
}

boost::asio::awaitable<void> healthz(http::Request&, http::Response& res) {
  writeJSON(res, 200, R"({"status":"ok"})");
  co_return;
}

boost::asio::awaitable<void> favicon(http::Request&, http::Response& res) {
  res.status = 204;
  co_return;
}

}  // namespace server
