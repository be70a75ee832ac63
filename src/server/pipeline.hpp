// The layers every request passes, outermost first: security headers, the
// cross-origin check for state-changing methods, the body-size limit.
#pragma once

#include <string>
#include <vector>

#include "http/message.hpp"

namespace server {

http::Handler SecurityHeaders(http::Handler next);
// allowed: the configured origins; compared lower-cased, whole text.
http::Handler CsrfCheck(const std::vector<std::string>& allowed, http::Handler next);
// The HTTP server cuts bodies at 1 MiB and marks the request; this layer makes
// sure the connection is closed after such a request.
http::Handler MaxBodySize(http::Handler next);

inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

}  // namespace server
