// The outermost layer when metrics are on: counts every request by route
// pattern, method and status class, times it by route, and counts the
// outcomes of sign-ins and registrations from their endpoints' replies.
#pragma once

#include "http/message.hpp"
#include "http/router.hpp"

namespace server {

http::Handler Metered(const http::Router& router, http::Handler next);

}  // namespace server
