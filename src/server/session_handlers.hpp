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

// Passes on only requests to which the session middleware attached a
// session; the rest get 401 "unauthorized".
http::Handler requireSession(http::Handler next);

// GET /whoami, behind the middleware and requireSession: 200
// {"email","roles","user_id","username"} (roles null when there are none);
// 401 when the session's account is gone (WARN "session references missing
// user"); 500 when a lookup fails (ERROR "user lookup failed" or "roles
// lookup failed").
http::Handler whoami(std::shared_ptr<const user::Store> users,
                     std::shared_ptr<logging::Logger> log);

}  // namespace server
