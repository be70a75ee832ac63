#include "server/sign_in.hpp"

#include <chrono>
#include <string>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "server/helpers.hpp"
#include "server/reply.hpp"
#include "session/session.hpp"
#include "session/store.hpp"

namespace server {

boost::asio::awaitable<std::optional<session::Session>> IssueSession(SessionIssuer issuer,
                                                                     const http::Request& req,
                                                                     http::Response& res,
                                                                     std::int64_t user_id,
                                                                     std::string_view log_area) {
  auto id = session::GenerateID();
  if (!id) {
    writeInternalError(res);
    co_return std::nullopt;
  }
  const util::Time now =
      std::chrono::floor<std::chrono::microseconds>(util::Time(util::Clock::now()));
  session::Session s;
  s.ID = *id;
  s.UserID = user_id;
  s.CreatedAt = now;
  s.ExpiresAt = now + issuer.cfg.SessionTTL;
  s.IP = clientIP(req);
  s.UserAgent = userAgent(req);
  auto created = co_await issuer.sessions.Create(s);
  if (!created) {
    FailInternal(issuer.log, res, std::string(log_area) + ": session create failed",
                 created.error());
    co_return std::nullopt;
  }
  session::SetCookie(res, s.ID, issuer.cfg.SessionHMACKey, issuer.cfg.CookieSecure(), s.ExpiresAt,
                     issuer.cfg.CookieDomain);
  co_return s;
}

}  // namespace server
