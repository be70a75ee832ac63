// Counters of what the authentication endpoints decided: sign-ins and
// registrations by method (passkey, code) and result (ok, refused,
// rate_limited, error), read from the endpoints' replies, and activations.
#pragma once

#include "http/message.hpp"

namespace server {

// Counts the outcome of req when it went to a sign-in or registration finish.
void countOutcome(const http::Request& req, int status);

// An account became active.
void countActivation();

}  // namespace server
