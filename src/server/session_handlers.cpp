/*
 * Gates handlers behind a live session and answers GET /whoami from what the session middleware
 * left on the request. Neither handler queries the store: RequireSession reads the recorded
 * look-up outcome and the Holder, then either writes the refusal itself or awaits the wrapped
 * handler, and Whoami turns the same Holder into JSON. The middleware has to run first; without it
 * every request looks like one without a session and gets 401.
 */
#include "server/session_handlers.hpp"

#include "server/helpers.hpp"
#include "server/reply.hpp"
#include "session/middleware.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "user/user.hpp"

namespace server {
namespace {

std::string WhoamiBody(const std::string& email, const std::vector<std::string>& roles,
                       std::int64_t user_id, const std::string& username) {
  JSONReply reply;
  // An account without roles has none at all: null, not [].
  if (roles.empty()) {
    reply.Null("roles");
  } else {
    reply.Strings("roles", roles);
  }
  return reply.String("email", email).Int("user_id", user_id).String("username", username).Text();
}

}  // namespace

http::Handler RequireSession(http::Handler next, Outage outage) {
  return [next = std::move(next), outage](http::Request& req,
                                          http::Response& res) -> boost::asio::awaitable<void> {
    switch (session::LookupOf(req)) {
      case session::Lookup::kLive:
        // A live row is not enough, since its account may be gone or not active. Only kDisabled
        // earns the 403; a missing or pending account gets the same 401 as no session at all.
        if (const session::Holder* h = session::HolderFromContext(req);
            h == nullptr || !session::Admitted(*h)) {
          if (h != nullptr && h->status == user::Status::kDisabled) {
            WriteError(res, 403, "account disabled");
          } else {
            WriteError(res, 401, "unauthorized");
          }
          co_return;
        }
        break;
      case session::Lookup::kFailed:
        if (outage == Outage::kPage) {
          WriteUnavailablePage(res);
        } else {
          WriteUnavailable(res);
        }
        co_return;
      case session::Lookup::kNoSession:
        WriteError(res, 401, "unauthorized");
        co_return;
    }
    co_await next(req, res);
  };
}

http::Handler Whoami() {
  return [](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    const session::Holder* h = session::HolderFromContext(req);
    if (h == nullptr) {  // only reachable without RequireSession in front
      WriteError(res, 401, "unauthorized");
      co_return;
    }
    WriteJSON(res, 200, WhoamiBody(h->email, h->roles, h->user_id, h->username));
  };
}

}  // namespace server
