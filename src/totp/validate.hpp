// Checking six-digit codes (RFC 6238 TOTP over RFC 4226 HOTP with HMAC-SHA1).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace totp {

// The time step that `now` falls in: floor(Unix seconds / 30).
std::int64_t TimeStep(std::chrono::sys_seconds now);

// The six-digit HOTP value of `key` (raw bytes) at `counter`; empty if HMAC
// itself fails.
std::string HOTP(std::string_view key, std::uint64_t counter);

// Decodes a stored secret leniently: surrounding white space removed, "="
// padding added as needed, letters upper-cased. nullopt when it is not base32
// or decodes to no bytes at all (every code of an empty key is public).
std::optional<std::string> DecodeSecret(std::string_view secret);

// Checks `code` (white space around it allowed, then exactly 6 bytes) against
// the current step of `now` (the wall clock when left out), then the next, then
// the previous one, comparing in constant time. Returns the step that matched,
// so that a caller can refuse a second use of it; nullopt when the code or the
// secret is not valid.
std::optional<std::int64_t> ValidateStep(std::string_view code, std::string_view secret,
                                         std::chrono::sys_seconds now);
std::optional<std::int64_t> ValidateStep(std::string_view code, std::string_view secret);

// True when `code` is valid at `now` (the wall clock when left out).
bool Validate(std::string_view code, std::string_view secret, std::chrono::sys_seconds now);
bool Validate(std::string_view code, std::string_view secret);

}  // namespace totp
