// Attaching the live session of a request's sid cookie to the request.
#pragma once

#include <memory>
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

// A wrapper that looks up the session of the request's sid cookie and
// attaches it when live. It never refuses a request and writes no body:
//   - no cookie, or no "." in it: nothing happens;
//   - bad signature: DEBUG "invalid session cookie"; the cookie is kept;
//   - no live row: the clearing cookie is added;
//   - database failure: WARN "session lookup failed" and the clearing cookie.
// key is the session HMAC key; cookie_domain the Domain of the clearing
// cookie (empty: host-only).
//
// With with_holder, the session's account and roles are read in the same
// statement and attached too (HolderFromContext). When that statement fails
// for any reason but a missing session, the plain session look-up runs and
// decides as above, so the outcome of a failure is the same either way.
http::Middleware Middleware(std::shared_ptr<const Store> store, std::string key,
                            std::shared_ptr<logging::Logger> log, std::string cookie_domain = {},
                            bool with_holder = false);

// The account read with the session by a with_holder middleware, or nullptr.
const Holder* HolderFromContext(const http::Request& req);

}  // namespace session
