#include "server/session_handlers.hpp"

#include "logging/logging.hpp"
#include "server/helpers.hpp"
#include "server/reply.hpp"
#include "session/middleware.hpp"
#include "session/session.hpp"
#include "user/store.hpp"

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

http::Handler Whoami(std::shared_ptr<const user::Store> users,
                     std::shared_ptr<logging::Logger> log) {
  return [users = std::move(users), log = std::move(log)](
             http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    const session::Session* s = session::FromContext(req);
    if (s == nullptr) {  // only reachable without RequireSession in front
      WriteError(res, 401, "unauthorized");
      co_return;
    }
    const std::int64_t user_id = s->user_id;
    const std::string session_id = s->id;

    // Usually read with the session in the same statement; otherwise (that
    // statement failed) asked for here, with the same outcomes.
    const session::Holder* h = session::HolderFromContext(req);
    util::Result<user::User> u = util::Fail(user::ErrNotFound);
    if (h == nullptr) u = co_await users->Get(user_id);
    if (h != nullptr ? h->user_id == 0 : !u && u.error().Is(user::ErrNotFound)) {
      log->Warn("session references missing user",
                {{"user_id", user_id}, {"session_hash", session::LogHash(session_id)}});
      WriteError(res, 401, "unauthorized");
      co_return;
    }
    if (h != nullptr) {
      WriteJSON(res, 200, WhoamiBody(h->email, h->roles, h->user_id, h->username));
      co_return;
    }
    if (!u) {
      FailInternal(*log, res, "user lookup failed", u.error(), {"user_id", user_id});
      co_return;
    }

    auto roles = co_await users->Roles(u->id);
    if (!roles) {
      FailInternal(*log, res, "roles lookup failed", roles.error(), {"user_id", u->id});
      co_return;
    }

    WriteJSON(res, 200, WhoamiBody(u->email, *roles, u->id, u->username));
  };
}

}  // namespace server
