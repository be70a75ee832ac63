// The session gate and GET /whoami.
#pragma once

#include <memory>

#include "http/message.hpp"

namespace logging {
class Logger;
}
namespace user {
class Store;
}

namespace server {

// How RequireSession answers when the session look-up failed (the database
// was unreachable): 503 "service unavailable" for API calls, a short
// "temporarily unavailable" page for what a browser loads as a page or file.
enum class Outage { kAPI, kPage };

// Passes on only requests to which the session middleware attached a
// session; the rest get 401 "unauthorized", or the outage reply when the
// look-up failed (the cookie stays, so nobody is signed out by an outage).
http::Handler RequireSession(http::Handler next, Outage outage = Outage::kAPI);

// GET /whoami, behind the middleware and RequireSession: 200
// {"email","roles","user_id","username"} (roles null when there are none);
// 401 when the session's account is gone (WARN "session references missing
// user"); 500 when a lookup fails (ERROR "user lookup failed" or "roles
// lookup failed"), 503 when the database is unreachable.
http::Handler Whoami(std::shared_ptr<const user::Store> users,
                     std::shared_ptr<logging::Logger> log);

}  // namespace server
