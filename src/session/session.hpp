// Session identifiers and the signed `sid` cookie that carries them.
//
// The cookie value is the identifier, a ".", and the lower-case hex
// HMAC-SHA-256 of the identifier under the session key. The signature is
// checked before the identifier is looked up, so a forged or altered cookie
// never reaches the database.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace session {

// Random bytes per identifier; written as twice as many hex characters.
inline constexpr std::size_t SessionIDBytes = 32;
inline constexpr std::string_view CookieName = "sid";

// The request carries no sid cookie, or its value holds no ".".
inline const util::ErrorKind ErrNoSession{"no session cookie"};
// The value holds a "." but the signature does not verify.
inline const util::ErrorKind ErrInvalidSignature{"invalid session signature"};

// A new identifier: 64 lower-case hex characters. Fails only when the random
// source does (its error, unwrapped).
util::Result<std::string> GenerateID();

// Lower-case hex HMAC-SHA-256 of the identifier's bytes under key.
std::string Sign(std::string_view id, std::string_view key);

// True when sig (hex, either letter case) is exactly the 32-byte HMAC of id.
// The comparison takes the same time wherever the first difference lies.
bool VerifyID(std::string_view id, std::string_view sig, std::string_view key);

// What log records carry instead of an identifier (which is a bearer
// secret): the first 16 hex characters of its SHA-256, enough to tell
// sessions apart and to find one whose identifier is known.
std::string LogHash(std::string_view id);

// id + "." + Sign(id, key).
std::string CookieValue(std::string_view id, std::string_view key);

// The identifier of a cookie value: ErrNoSession without a ".", else
// ErrInvalidSignature unless the part after the first "." verifies.
util::Result<std::string> ParseCookie(std::string_view value, std::string_view key);

// Appends the session cookie (Path=/, HttpOnly, SameSite=Lax, Expires =
// expires in IMF-fixdate, Secure when asked). With a domain the cookie is
// shared by that domain and its subdomains; without one it is host-only.
void SetCookie(http::Response& res, std::string_view id, std::string_view key, bool secure,
               util::Time expires, std::string_view domain = {});

// Appends the cookie that makes the browser drop sid at once. Always Secure.
// The domain must be the one the session cookie was set with.
void ClearCookie(http::Response& res, std::string_view domain = {});

// ParseCookie of the request's first valid sid cookie; ErrNoSession when
// there is none.
util::Result<std::string> IDFromRequest(const http::Request& req, std::string_view key);

}  // namespace session
