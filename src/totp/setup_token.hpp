// Setup tokens: a random value handed to the browser that began an app
// enrolment, so that the secret kept for a reload is shown again to that
// browser only. The table keeps only the token's SHA-256.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace totp {

// A new setup token: 64 lower-case hex characters.
util::Result<std::string> NewSetupToken();
// Lower-case hex SHA-256 of the token; "" for the empty token (none shown).
std::string SetupTokenHash(std::string_view token);

}  // namespace totp
