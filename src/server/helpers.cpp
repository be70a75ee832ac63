#include "server/helpers.hpp"

#include "http/reply.hpp"
#include "postgres/pool.hpp"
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
// Seconds a client is asked to wait after an outage reply.
constexpr std::string_view kRetryAfter = "5";
}  // namespace

void writeInternalError(http::Response& res, const util::Error& cause) {
  if (postgres::IsUnavailable(cause)) {
    writeUnavailable(res);
  } else {
    writeInternalError(res);
  }
}

void writeUnavailable(http::Response& res) {
  writeError(res, 503, "service unavailable");
  res.headers.Set("Retry-After", std::string(kRetryAfter));
}

void writeUnavailablePage(http::Response& res) {
  res.status = 503;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.headers.Set("Retry-After", std::string(kRetryAfter));
  res.body =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vantrel</title>"
      "</head>\n<body><p>Vantrel is temporarily unavailable. Please try again in a moment."
      "</p></body></html>\n";
}

std::string clientIP(const http::Request& req) {
  std::string_view xff = req.headers.Get("X-Forwarded-For");
  if (!xff.empty()) return std::string(xff.substr(0, xff.find(',')));
  std::string_view addr = req.remote_addr;
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
        addr.find(']', close + 1) == std::string_view::npos) {
      return std::string(addr.substr(1, close - 1));
    }
    return std::string(addr);
  }
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

bool isHTTPS(const http::Request& req) {
  return util::EqualFoldASCII(req.headers.Get("X-Forwarded-Proto"), "https");
}

audit::Event auditEvent(const http::Request& req, std::string type, std::int64_t user_id, bool ok,
                        std::string detail) {
  audit::Event e;
  e.UserID = user_id;
  e.Type = std::move(type);
  e.OK = ok;
  e.Detail = std::move(detail);
  e.IP = clientIP(req);
  e.UserAgent = std::string(req.headers.Get("User-Agent"));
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
