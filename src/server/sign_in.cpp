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
    WriteInternalError(res);
    co_return std::nullopt;
  }
  const util::Time now =
      std::chrono::floor<std::chrono::microseconds>(util::Time(util::Clock::now()));
  session::Session s;
  s.id = *id;
  s.user_id = user_id;
  s.created_at = now;
  s.expires_at = now + issuer.cfg.session_ttl;
  s.ip = ClientIP(req);
  s.user_agent = user_agent(req);
  auto created = co_await issuer.sessions.Create(s);
  if (!created) {
    FailInternal(issuer.log, res, std::string(log_area) + ": session create failed",
                 created.error());
    co_return std::nullopt;
  }
  session::SetCookie(res, s.id, issuer.cfg.session_hmac_key, issuer.cfg.CookieSecure(),
                     s.expires_at, issuer.cfg.cookie_domain);
  co_return s;
}

}  // namespace server
