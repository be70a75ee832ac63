// Reply helpers shared by the server, the router and the handlers.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace http {

// The reason phrase of a status code ("Not Found"), or "" for unknown codes.
std::string_view StatusText(int status);

// Plain-text error reply: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", the status,
// and the body message + "\n".
void WriteError(Response& res, int status, std::string_view message);

// 404 with the plain-text body "404 page not found".
void NotFound(Response& res);

// Redirect to location with status (301, 302, ...). A location without scheme
// or host is made absolute against the request path and cleaned (a trailing
// slash kept); non-ASCII bytes are percent-escaped. GET and HEAD requests get
// Content-Type text/html when none is set; GET also gets a short HTML body
// linking to the target.
void Redirect(const Request& req, Response& res, std::string_view location, int status);

}  // namespace http
