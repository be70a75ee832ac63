#include "server/session_handlers.hpp"

#include "logging/logging.hpp"
#include "server/helpers.hpp"
#include "session/middleware.hpp"
#include "session/session.hpp"
#include "user/store.hpp"
#include "util/json_writer.hpp"

namespace server {
namespace {

std::string whoamiBody(const std::string& email, const std::vector<std::string>& roles,
                       std::int64_t user_id, const std::string& username) {
  util::JSONWriter w;
  w.BeginObject();
  w.Key("email");
  w.String(email);
  w.Key("roles");
  if (roles.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : roles) w.String(r);
    w.EndArray();
  }
  w.Key("user_id");
  w.Int(user_id);
  w.Key("username");
  w.String(username);
  w.EndObject();
  return w.Take();
}

}  // namespace

http::Handler requireSession(http::Handler next) {
  return [next = std::move(next)](http::Request& req,
                                  http::Response& res) -> boost::asio::awaitable<void> {
    if (session::FromContext(req) == nullptr) {
      writeError(res, 401, "unauthorized");
      co_return;
    }
    co_await next(req, res);
  };
}

http::Handler whoami(std::shared_ptr<const user::Store> users,
                     std::shared_ptr<logging::Logger> log) {
  return [users = std::move(users), log = std::move(log)](
             http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    const session::Session* s = session::FromContext(req);
    if (s == nullptr) {  // only reachable without requireSession in front
      writeError(res, 401, "unauthorized");
      co_return;
    }
    const std::int64_t user_id = s->UserID;
    const std::string session_id = s->ID;

    // Usually read with the session in the same statement; otherwise (that
    // statement failed) asked for here, with the same outcomes.
    const session::Holder* h = session::HolderFromContext(req);
    util::Result<user::User> u = util::Fail(user::ErrNotFound);
    if (h == nullptr) u = co_await users->Get(user_id);
    if (h != nullptr ? h->UserID == 0 : !u && u.error().Is(user::ErrNotFound)) {
      log->Warn("session references missing user",
                {{"user_id", user_id}, {"session_hash", session::LogHash(session_id)}});
      writeError(res, 401, "unauthorized");
      co_return;
    }
    if (h != nullptr) {
      writeJSON(res, 200, whoamiBody(h->Email, h->Roles, h->UserID, h->Username));
      co_return;
    }
    if (!u) {
      log->Error("user lookup failed", {{"error", u.error()}, {"user_id", user_id}});
      writeInternalError(res);
      co_return;
    }

    auto roles = co_await users->Roles(u->id);
    if (!roles) {
      log->Error("roles lookup failed", {{"error", roles.error()}, {"user_id", u->id}});
      writeInternalError(res);
      co_return;
    }

    writeJSON(res, 200, whoamiBody(u->email, *roles, u->id, u->username));
  };
}

}  // namespace server
