// GET /api/invite?token=...: what the registration page shows for a link.
#pragma once

#include "http/message.hpp"
#include "invite/store.hpp"

namespace server {

// Answers in JSON only: 400/404/410 {"error":...} or 200 {"email","username"}.
http::Handler inviteHandler(std::shared_ptr<const invite::Store> invites);

}  // namespace server
