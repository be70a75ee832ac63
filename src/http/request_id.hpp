// Request ids: the client's X-Request-Id when it is a plain token, else a
// fresh one. The id is echoed on the reply and carried on log records.
#pragma once

#include <string>
#include <string_view>

namespace http {

// 1 to 64 characters of [A-Za-z0-9._-].
bool ValidRequestID(std::string_view id);

// Writes a fresh id (16 lower-case hex digits) into out. Ids made by one
// thread never repeat; threads start from independent random points.
void NewRequestID(std::string& out);

// The request's id as taken from its headers into out (replacing it).
void TakeRequestID(std::string_view header_value, std::string& out);

}  // namespace http
