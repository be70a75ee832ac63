#include "server/debug.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include "logging/logging.hpp"
#include "server/body.hpp"
#include "server/helpers.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "user/store.hpp"
#include "util/json_writer.hpp"
#include "util/netaddr.hpp"
#include "util/strings.hpp"

namespace server {

boost::asio::awaitable<void> debugHandler::createSession(http::Request& req,
                                                         http::Response& res) const {
  std::int64_t user_id = 0;
  if (req.body_too_large || !DecodeBody(req.body, {IntField("user_id", &user_id)})) {
    writeError(res, 400, "invalid body");
    co_return;
  }

  auto u = co_await users->Get(user_id);
  if (!u) {
    if (u.error().Is(user::ErrNotFound)) {
      writeError(res, 404, "user not found");
    } else {
      log->Error("debug: user lookup failed", {{"error", u.error()}, {"user_id", user_id}});
      writeInternalError(res);
    }
    co_return;
  }

  auto id = session::GenerateID();
  if (!id) {
    writeInternalError(res);
    co_return;
  }
  // Microseconds are what the database keeps, so the reply, the row and the
  // cookie all name the same instant.
  const util::Time now =
      std::chrono::floor<std::chrono::microseconds>(util::Time(util::Clock::now()));
  session::Session s;
  s.ID = *id;
  s.UserID = user_id;
  s.CreatedAt = now;
  s.ExpiresAt = now + cfg.SessionTTL;
  s.IP = clientIP(req);
  s.UserAgent = userAgent(req);
  auto created = co_await sessions->Create(s);
  if (!created) {
    log->Error("debug: session create failed", {{"error", created.error()}});
    writeInternalError(res);
    co_return;
  }

  session::SetCookie(res, s.ID, cfg.SessionHMACKey, cfg.CookieSecure(), s.ExpiresAt,
                     cfg.CookieDomain);
  log->Info("debug: session issued",
            {{"user_id", user_id}, {"session_hash", session::LogHash(s.ID)}});

  util::JSONWriter w;
  w.BeginObject();
  w.Key("expires_at");
  w.String(util::FormatRFC3339Local(s.ExpiresAt));
  w.Key("session_id");
  w.String(s.ID);
  w.Key("user_id");
  w.Int(user_id);
  w.EndObject();
  writeJSON(res, 201, w.Take());
}

namespace {

// The TCP peer and every address a proxy forwarded for are loopback: the
// request comes from this machine, not through a proxy from elsewhere.
bool fromLoopback(const http::Request& req) {
  if (!util::IsLoopbackHost(util::HostOf(req.remote_addr))) return false;
  for (std::string_view xff : req.headers.Values("X-Forwarded-For")) {
    while (true) {
      const std::size_t comma = xff.find(',');
      if (!util::IsLoopbackHost(util::TrimSpace(xff.substr(0, comma)))) return false;
      if (comma == std::string_view::npos) break;
      xff.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace

http::Handler createSessionHandler(std::shared_ptr<const debugHandler> h) {
  return
      [h = std::move(h)](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
        if (!fromLoopback(req)) {
          h->log->Warn("debug: non-loopback client refused", {{"peer", req.remote_addr}});
          writeError(res, 403, "loopback clients only");
          co_return;
        }
        co_await h->createSession(req, res);
      };
}

}  // namespace server
