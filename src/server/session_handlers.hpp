// The session gate and GET /whoami.
#pragma once

#include <memory>

#include "http/message.hpp"

namespace server {

// How RequireSession answers when the session look-up failed (the database
// was unreachable): 503 "service unavailable" for API calls, a short
// "temporarily unavailable" page for what a browser loads as a page or file.
enum class Outage { kAPI, kPage };

// Passes on only requests to which the session middleware attached a live
// session of an active account; the rest get 401 "unauthorized" (403
// "account disabled" for a disabled account), or the outage reply when the
// look-up failed (the cookie stays, so nobody is signed out by an outage).
http::Handler RequireSession(http::Handler next, Outage outage = Outage::kAPI);

// GET /whoami, behind the middleware and RequireSession: 200
// {"email","roles","user_id","username"} (roles null when there are none),
// from the account read with the session.
http::Handler Whoami();

}  // namespace server
