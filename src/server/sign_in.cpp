/*
 * Opens a session for an account and sets its cookie, either with a lone insert (IssueSession) or
 * within a batch of sign-in writes (SignIn). Both build the row with NewSession and set the cookie
 * only once the insert has succeeded. On failure they write the error reply themselves and return
 * nullopt, so the caller must not write another. SignIn matches results to statements by position,
 * so statements must be pushed and results consumed in the same order.
 */
#include "server/sign_in.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "postgres/pool.hpp"
#include "server/helpers.hpp"
#include "server/reply.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "user/store.hpp"

namespace server {
namespace {

// A session for the account starting now, or nullopt when no identifier
// could be made.
std::optional<session::Session> NewSession(const config::Config& cfg, const http::Request& req,
                                           std::int64_t user_id) {
  auto id = session::GenerateID();
  if (!id) return std::nullopt;
  // Truncated before expires_at is derived from it: a clock reading of 12:00:00.1234567 becomes
  // 12:00:00.123456 in the returned session as well as in the row.
  const util::Time now =
      std::chrono::floor<std::chrono::microseconds>(util::Time(util::Clock::now()));
  session::Session s;
  s.id = *id;
  s.user_id = user_id;
  s.created_at = now;
  s.expires_at = now + cfg.session_ttl;
  s.ip = ClientIP(req);
  s.user_agent = UserAgent(req);
  return s;
}

void SetSessionCookie(http::Response& res, const config::Config& cfg, const session::Session& s) {
  session::SetCookie(res, s.id, cfg.session_hmac_key, cfg.CookieSecure(), s.expires_at,
                     cfg.cookie_domain);
}

}  // namespace

boost::asio::awaitable<std::optional<session::Session>> IssueSession(SessionIssuer issuer,
                                                                     const http::Request& req,
                                                                     http::Response& res,
                                                                     std::int64_t user_id,
                                                                     std::string_view log_area) {
  auto s = NewSession(issuer.cfg, req, user_id);
  if (!s) {
    WriteInternalError(res);
    co_return std::nullopt;
  }
  auto created = co_await issuer.sessions.Create(*s);
  if (!created) {
    FailInternal(issuer.log, res, std::string(log_area) + ": session create failed",
                 created.error());
    co_return std::nullopt;
  }
  SetSessionCookie(res, issuer.cfg, *s);
  co_return s;
}

boost::asio::awaitable<std::optional<session::Session>> SignIn(
    SignInDeps deps, const http::Request& req, http::Response& res, std::int64_t user_id,
    std::string_view log_area, SignInWrites writes) {
  const std::string area(log_area);
  auto s = NewSession(deps.cfg, req, user_id);
  // The statements in the order they were once made one by one; each runs in
  // its own transaction, so one failing leaves the others as they would be.
  std::vector<postgres::Statement> batch;
  // The event is not moved into the statement, because Recorded needs it again after the batch.
  if (writes.before) batch.push_back(audit::InsertStatement(*writes.before));
  if (writes.credential) {
    batch.push_back(user::Store::UpdateCredentialStatement(user_id, std::move(*writes.credential)));
  }
  // Pushed even when no identifier could be made: the earlier writes and the last sign-in time
  // still go through, and only the session and its issued event are left out.
  batch.push_back(user::Store::UpdateLastLoginStatement(user_id));
  if (s) {
    batch.push_back(writes.guard ? session::Store::CreateGuardedStatement(*s, *writes.guard)
                                 : session::Store::CreateStatement(*s));
    batch.push_back(audit::InsertIfSessionStatement(writes.issued, s->id));
  }
  auto results = co_await deps.pool.Batch(std::move(batch));

  // next moves on only for statements that were pushed. With a before event and a credential the
  // results are 0 before, 1 credential, 2 last login, 3 session, 4 issued; with neither, last
  // login is 0, session 1 and issued 2.
  std::size_t next = 0;
  if (writes.before) deps.audit.Recorded(results[next++], *writes.before);
  if (writes.credential) {
    if (auto u = user::Store::UpdateCredentialResult(results[next++]); !u) {
      deps.log.Error(area + ": update credential failed", {{"error", u.error()}});
    }
  }
  if (auto u = user::Store::UpdateLastLoginResult(results[next++]); !u) {
    deps.log.Warn(area + ": update last_login_at failed", {{"error", u.error()}});
  }
  if (!s) {
    WriteInternalError(res);
    co_return std::nullopt;
  }
  auto created = writes.guard ? session::Store::CreateGuardedResult(results[next++])
                              : session::Store::CreateResult(results[next++]);
  // The guarded insert ran but added no row, so the batch wrote no issued event either. A copy of
  // that event with ok cleared is recorded in its place, in a separate call.
  if (!created && created.error().Is(session::ErrRevoked)) {
    deps.log.Warn(area + ": no session: the account changed during sign-in",
                  {{"user_id", user_id}});
    audit::Event refused = writes.issued;
    refused.ok = false;
    refused.detail = "account or factor changed during sign-in";
    co_await deps.audit.Record(std::move(refused));
    WriteError(res, 401, std::string(writes.revoked_text));
    co_return std::nullopt;
  }
  if (!created) {
    // The issued event found no session row and was not written.
    FailInternal(deps.log, res, area + ": session create failed", created.error());
    co_return std::nullopt;
  }
  SetSessionCookie(res, deps.cfg, *s);
  if (writes.on_issued) writes.on_issued(*s);
  deps.audit.Recorded(results[next], writes.issued);
  co_return s;
}

}  // namespace server
