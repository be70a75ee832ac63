// Small functions every handler shares: JSON replies, the client's address and
// scheme as the proxy reports them, and audit events built from a request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.hpp"
#include "http/message.hpp"
#include "http/reply.hpp"
#include "server/body.hpp"
#include "util/error.hpp"
#include "util/netaddr.hpp"

namespace server {

// Content-Type application/json, the status, and json + "\n". Callers write
// object members in ascending byte order of their names.
void WriteJSON(http::Response& res, int status, std::string json);

// The plain-text error reply.
using http::WriteError;

// Decodes the JSON body into fields; on failure (a body cut at the size limit
// included) writes 400 "invalid body" and returns false.
bool ReadBody(const http::Request& req, http::Response& res, const std::vector<BodyField>& fields);

// 500 "internal server error".
void WriteInternalError(http::Response& res);
// The reply for a failed store call: 503 "service unavailable" with
// Retry-After when PostgreSQL or Redis could not be reached, did not answer
// in time or cannot take writes now, 500 "internal server error" otherwise.
void WriteInternalError(http::Response& res, const util::Error& cause);
// 503 "service unavailable" with Retry-After.
void WriteUnavailable(http::Response& res);
// 503 with a short HTML page saying the site is temporarily unavailable, for
// browsers navigating to a page (the session cookie is left alone).
void WriteUnavailablePage(http::Response& res);

// The client of a request as far as it can be believed.
struct Client {
  std::string ip;      // canonical text of a valid address, or "" without one
  bool https = false;  // a trusted proxy reported "https" in X-Forwarded-Proto
};

// Forwarding headers count only when the TCP peer is a trusted proxy; the
// client is then the right-most X-Forwarded-For entry that is not itself a
// trusted proxy (the left-most when all are), provided it is a valid IP
// address. Otherwise the client is the peer.
Client ResolveClient(const http::Request& req, const util::AddrRanges& trusted);

// Loopback only: 127.0.0.0/8 and ::1.
const util::AddrRanges& LoopbackProxies();

// The outermost layer: resolves the client once and attaches it to the request.
http::Handler ClientAddress(std::shared_ptr<const util::AddrRanges> trusted, http::Handler next);

// The resolved client's address (resolved behind loopback proxies when no
// layer attached one).
std::string ClientIP(const http::Request& req);

// True when a trusted proxy reported an HTTPS connection.
bool IsHTTPS(const http::Request& req);

// The User-Agent header cut to at most kMaxUserAgent bytes, at a UTF-8
// character boundary: what audit and session rows keep of it.
inline constexpr std::size_t kMaxUserAgent = 512;
std::string UserAgent(const http::Request& req);

audit::Event AuditEvent(const http::Request& req, std::string type, std::int64_t user_id, bool ok,
                        std::string detail);

boost::asio::awaitable<void> Healthz(http::Request& req, http::Response& res);
boost::asio::awaitable<void> Favicon(http::Request& req, http::Response& res);

}  // namespace server
