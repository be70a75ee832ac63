// Reading request cookies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

// The value of the first valid cookie with this name, in the order of the
// Cookie headers and of the pieces within each. Each header is split at ';',
// pieces are trimmed, pieces whose name is not a token are skipped, a value in
// double quotes loses them, and a value holding a byte outside 0x20-0x7E or
// '"', ';' or '\' makes the piece skipped.
std::optional<std::string> ReadCookie(const Request& req, std::string_view name);

// True when s is a non-empty HTTP token (the characters allowed in header
// names and cookie names).
bool IsToken(std::string_view s);

}  // namespace http
