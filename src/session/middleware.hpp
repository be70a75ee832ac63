// Attaching the live session of a request's sid cookie to the request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "session/store.hpp"

namespace logging {
class Logger;
}

namespace session {

// Attaches a copy of s to the request for the handlers after the middleware.
void WithSession(http::Request& req, Session s);

// The session attached to the request, or nullptr.
const Session* FromContext(const http::Request& req);

// What the middleware found for a request.
enum class Lookup {
  kNoSession,  // no cookie, a bad signature, or no live row
  kLive,       // a live session is attached (FromContext)
  kFailed,     // the look-up itself failed: whether the session lives is unknown
};
Lookup LookupOf(const http::Request& req);

// What reading a request's session found: the lookup, and for a live
// session the row and its account (holder.user_id 0 when the account row is
// gone).
struct Reading {
  Lookup lookup = Lookup::kNoSession;
  std::optional<SessionAndHolder> live;
};

// Reads the session of the request's sid cookie together with its account
// and roles, in one statement, once:
//   - no cookie, or no "." in it: kNoSession;
//   - bad signature: DEBUG "invalid session cookie"; the cookie is kept;
//   - no live row: kNoSession, and the clearing cookie is added;
//   - database failure: WARN "session lookup failed"; the cookie is kept (an
//     outage must not sign anyone out); kFailed;
//   - a live row whose account is gone: WARN "session references missing
//     user"; kLive with holder.user_id 0.
// Whether the account may use the session is the caller's decision
// (Admitted). key is the session HMAC key; cookie_domain the Domain of the
// clearing cookie (empty: host-only).
boost::asio::awaitable<Reading> Read(const Store& store, const http::Request& req,
                                     http::Response& res, const std::string& key,
                                     logging::Logger& log, const std::string& cookie_domain,
                                     postgres::QueryOptions opts = {});

// True when the session's account may use it: the account exists and is
// active. A disabled or pending account keeps its session rows, but no
// route serves them.
bool Admitted(const Holder& h);

// A wrapper that reads the request's session (Read) and attaches the
// session and its holder (HolderFromContext) when live. It never refuses a
// request and writes no body: LookupOf tells the handlers what it found, and
// they answer 503 rather than treating a failed look-up as signed out.
http::Middleware Middleware(std::shared_ptr<const Store> store, std::string key,
                            std::shared_ptr<logging::Logger> log, std::string cookie_domain = {});

// The account read with the session by the middleware, or nullptr.
const Holder* HolderFromContext(const http::Request& req);

}  // namespace session
