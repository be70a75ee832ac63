// Small functions every handler shares: JSON replies, the client's address and
// scheme as the proxy reports them, and audit events built from a request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.hpp"
#include "http/message.hpp"
#include "server/body.hpp"
#include "util/error.hpp"

namespace server {

// Content-Type application/json, the status, and json + "\n". Callers write
// object members in ascending byte order of their names.
void writeJSON(http::Response& res, int status, std::string json);

// The plain-text error reply.
void writeError(http::Response& res, int status, std::string_view message);

// Decodes the JSON body into fields; on failure (a body cut at the size limit
// included) writes 400 "invalid body" and returns false.
bool readBody(const http::Request& req, http::Response& res, const std::vector<BodyField>& fields);

// 500 "internal server error".
void writeInternalError(http::Response& res);
// The reply for a failed store call: 503 "service unavailable" with
// Retry-After when the database could not be reached or did not answer in
// time, 500 "internal server error" otherwise.
void writeInternalError(http::Response& res, const util::Error& cause);
// 503 "service unavailable" with Retry-After.
void writeUnavailable(http::Response& res);
// 503 with a short HTML page saying the site is temporarily unavailable, for
// browsers navigating to a page (the session cookie is left alone).
void writeUnavailablePage(http::Response& res);

// First X-Forwarded-For entry (up to the first comma, untrimmed), else the
// host of the peer address without brackets, else the peer address as is.
std::string clientIP(const http::Request& req);

// True when the first X-Forwarded-Proto equals "https" in any letter case.
bool isHTTPS(const http::Request& req);

audit::Event auditEvent(const http::Request& req, std::string type, std::int64_t user_id, bool ok,
                        std::string detail);

boost::asio::awaitable<void> healthz(http::Request& req, http::Response& res);
boost::asio::awaitable<void> favicon(http::Request& req, http::Response& res);

}  // namespace server
