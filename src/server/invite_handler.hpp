// GET /api/invite?token=...: what the registration page shows for a link.
#pragma once

#include "http/message.hpp"
#include "invite/store.hpp"

namespace recovery {
class Store;
}

namespace server {

// Answers in JSON only: 400/404/410 {"error":...} or 200 {"email","username"}.
// A recovery link answers 200 {"email","recovery":true,"username"} with the
// account it is bound to, or 403/404/410 {"error":...}.
http::Handler InviteHandler(std::shared_ptr<const invite::Store> invites,
                            std::shared_ptr<const recovery::Store> recoveries);

}  // namespace server
