// Counters of what the authentication endpoints decided: sign-ins and
// registrations by method (passkey, code) and result (ok, refused,
// rate_limited, error), read from the endpoints' replies, activations,
// sign-outs and sessions revoked.
#pragma once

#include <cstdint>

#include "http/message.hpp"

namespace server {

// Counts the outcome of req when it went to a sign-in or registration finish.
void CountOutcome(const http::Request& req, int status);

// An account became active.
void CountActivation();

enum class SignoutScope { kSession, kAll };

// A person signed out; sessions_revoked live sessions ended with it (0 when
// the session was already gone).
void CountSignout(SignoutScope scope, std::int64_t sessions_revoked);

// A person ended one of their sessions from the account page.
void CountSessionRevokedFromAccountPage();

}  // namespace server
