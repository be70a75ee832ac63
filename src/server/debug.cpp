/*
 * Looks up the account named by a user id and issues a session for it without asking for a
 * credential. The loopback check sits in the route wrapper that CreateSessionHandler builds, not
 * in CreateSession, so the method must be reached through that wrapper to be limited to this
 * machine. A failed step ends the request before the next one runs.
 */
#include "server/debug.hpp"

#include <cstdint>
#include <string>

#include "logging/logging.hpp"
#include "server/body.hpp"
#include "server/helpers.hpp"
#include "server/reply.hpp"
#include "server/sign_in.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "user/store.hpp"
#include "util/netaddr.hpp"
#include "util/strings.hpp"

namespace server {

boost::asio::awaitable<void> DebugHandler::CreateSession(http::Request& req,
                                                         http::Response& res) const {
  std::int64_t user_id = 0;
  if (req.body_too_large || !DecodeBody(req.body, {IntField("user_id", &user_id)})) {
    WriteError(res, 400, "invalid body");
    co_return;
  }

  auto u = co_await users->Get(user_id);
  if (!u) {
    if (u.error().Is(user::ErrNotFound)) {
      WriteError(res, 404, "user not found");
    } else {
      FailInternal(*log, res, "debug: user lookup failed", u.error(), {"user_id", user_id});
    }
    co_return;
  }

  const SessionIssuer issuer{*sessions, cfg, *log};
  auto issued = co_await IssueSession(issuer, req, res, user_id, "debug");
  // Nothing is written here when issuing fails; the method just ends.
  if (!issued) co_return;
  const session::Session& s = *issued;
  // The log line carries a hash because the id itself opens the session.
  log->Info("debug: session issued",
            {{"user_id", user_id}, {"session_hash", session::LogHash(s.id)}});

  // Members go in ascending byte order of their names, the rule WriteJSON sets for its callers.
  JSONReply()
      .String("expires_at", util::FormatRFC3339Local(s.expires_at))
      .String("session_id", s.id)
      .Int("user_id", user_id)
      .Write(res, 201);
}

namespace {

// The TCP peer and every address a proxy forwarded for are loopback: the
// request comes from this machine, not through a proxy from elsewhere.
bool FromLoopback(const http::Request& req) {
  if (!util::IsLoopbackHost(util::HostOf(req.remote_addr))) return false;
  for (std::string_view xff : req.headers.Values("X-Forwarded-For")) {
    while (true) {
      const std::size_t comma = xff.find(',');
      // Without a comma, substr takes the rest, so the last or only entry is tested too. One entry
      // that is not loopback, wherever it stands in the list, refuses the request.
      if (!util::IsLoopbackHost(util::TrimSpace(xff.substr(0, comma)))) return false;
      if (comma == std::string_view::npos) break;
      xff.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace

http::Handler CreateSessionHandler(std::shared_ptr<const DebugHandler> h) {
  return
      [h = std::move(h)](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
        if (!FromLoopback(req)) {
          h->log->Warn("debug: non-loopback client refused", {{"peer", req.remote_addr}});
          WriteError(res, 403, "loopback clients only");
          co_return;
        }
        co_await h->CreateSession(req, res);
      };
}

}  // namespace server
