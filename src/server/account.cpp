// Signing out, the account Page, and the gate in front of the account API.
#include "server/account.hpp"

#include "audit/audit.hpp"
#include "authn/cose/cose.hpp"
#include "http/reply.hpp"
#include "logging/logging.hpp"
#include "postgres/pool.hpp"
#include "server/helpers.hpp"
#include "server/outcomes.hpp"
#include "server/pages.hpp"
#include "server/reply.hpp"
#include "session/middleware.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "user/store.hpp"
#include "user/user.hpp"
#include "util/encoding.hpp"
#include "util/json_writer.hpp"

namespace server {
namespace {

// The middleware has already cleared a cookie whose session is gone; one
// clearing header is enough.
void ClearCookieOnce(http::Response& res, std::string_view domain) {
  for (std::string_view v : res.headers.Values("Set-Cookie")) {
    // The semicolon right after "sid=" limits the match to an empty value, so a header that sets a
    // session is not taken for a clearing one.
    if (v.starts_with("sid=;")) return;
  }
  session::ClearCookie(res, domain);
}

// Signing out while the session could not be looked up: whether it still
// works is unknown, and "signed out" could leave it working.
bool Outage(const http::Request& req, http::Response& res) {
  // True means the response has been written and the caller must stop.
  if (session::LookupOf(req) != session::Lookup::kFailed) return false;
  WriteUnavailable(res);
  return true;
}

}  // namespace

// Hex-encodes the first 16 bytes of the id's SHA-256, giving 32 characters that identify a session
// without containing its id.
std::string SessionHandle(std::string_view session_id) {
  return util::HexEncode(authn::cose::SHA256(session_id).substr(0, 16));
}

// A request without a session still gets its cookie cleared and a 200, so signing out twice is
// harmless.
boost::asio::awaitable<void> AccountHandler::Logout(http::Request& req, http::Response& res) const {
  if (Outage(req, res)) co_return;
  if (const session::Session* s = session::FromContext(req)) {
    const std::int64_t user_id = s->user_id;
    auto revoked = co_await auth->deps_.sessions->Revoke(user_id, s->id);
    if (!revoked) {
      // Answering "signed out" while the session still works would be worse
      // than an error: the person could walk away signed in.
      FailInternal(*auth->deps_.log, res, "logout: revoke failed", revoked.error(),
                   {"user_id", user_id});
      co_return;
    }
    // When nothing was revoked, no audit record is written and the sign-out is counted as 0.
    if (*revoked) co_await auth->deps_.audit->Record(AuditEvent(req, "logout", user_id, true, ""));
    CountSignout(SignoutScope::kSession, *revoked ? 1 : 0);
  }
  ClearCookieOnce(res, auth->deps_.cfg.cookie_domain);
  WriteJSON(res, 200, R"({"status":"signed out"})");
}

// Without a session n stays 0 and the answer is {"revoked":0}. With one, the audit record is
// written whatever the count, unlike in Logout.
boost::asio::awaitable<void> AccountHandler::LogoutAll(http::Request& req,
                                                       http::Response& res) const {
  if (Outage(req, res)) co_return;
  std::int64_t n = 0;
  if (const session::Session* s = session::FromContext(req)) {
    const std::int64_t user_id = s->user_id;
    auto revoked = co_await auth->deps_.sessions->RevokeAll(user_id);
    if (!revoked) {
      FailInternal(*auth->deps_.log, res, "logout: revoke all failed", revoked.error(),
                   {"user_id", user_id});
      co_return;
    }
    n = *revoked;
    CountSignout(SignoutScope::kAll, n);
    co_await auth->deps_.audit->Record(
        AuditEvent(req, "logout_all", user_id, true, "revoked=" + std::to_string(n)));
  }
  ClearCookieOnce(res, auth->deps_.cfg.cookie_domain);
  WriteJSON(res, 200, R"({"revoked":)" + std::to_string(n) + "}");
}

boost::asio::awaitable<void> AccountHandler::Page(http::Request& req, http::Response& res) const {
  // A failed lookup says nothing about whether the person is signed in, so it gets the unavailable
  // page instead of a redirect to /login.
  if (session::LookupOf(req) == session::Lookup::kFailed) {
    WriteUnavailablePage(res);
    co_return;
  }
  if (const session::Holder* h = session::HolderFromContext(req);
      h != nullptr && session::Admitted(*h)) {
    ServePageTo(res, "account.html", auth->deps_.cfg.site_name);
    co_return;
  }
  http::Redirect(req, res, "/login", 302);
}

// Yields the user only when the account is active. On nullopt the response has already been
// written, so the caller just returns.
boost::asio::awaitable<std::optional<user::User>> AccountHandler::signed_in(
    const http::Request& req, http::Response& res) const {
  const session::Session* s = session::FromContext(req);
  if (s == nullptr) {
    WriteError(res, 401, "unauthorized");
    co_return std::nullopt;
  }
  const std::int64_t user_id = s->user_id;
  auto u = co_await auth->deps_.users->Get(user_id);
  if (!u) {
    // A session can outlast its user's record; that case is answered like a missing session, while
    // other lookup errors count as internal failures.
    if (u.error().Is(user::ErrNotFound)) {
      WriteError(res, 401, "unauthorized");
    } else {
      FailInternal(*auth->deps_.log, res, "account: user lookup failed", u.error(),
                   {"user_id", user_id});
    }
    co_return std::nullopt;
  }
  if (u->status == user::Status::kDisabled) {
    WriteError(res, 403, "account disabled");
    co_return std::nullopt;
  }
  // Refuses whatever status is neither active nor disabled, so a status added later is denied
  // until it is handled here.
  if (u->status != user::Status::kActive) {
    WriteError(res, 401, "unauthorized");
    co_return std::nullopt;
  }
  co_return std::move(*u);
}

// Opens a transaction and locks the account through it, so that the lock belongs to the
// transaction the caller goes on using. On success the caller owns it and has to commit, as
// EndFactorSessionsAndCommit does; on failure it is destroyed here.
boost::asio::awaitable<util::Result<std::unique_ptr<postgres::Tx>>> AccountHandler::LockedChange(
    std::int64_t user_id) const {
  auto tx = co_await auth->deps_.pool->Begin();
  if (!tx) co_return util::Fail(std::move(tx.error()));
  const postgres::QueryOptions in_tx{.deadline = std::nullopt, .tx = tx->get()};
  auto locked = co_await auth->deps_.users->LockAccount(user_id, in_tx);
  if (!locked) co_return util::Fail(std::move(locked.error()));
  co_return std::move(*tx);
}

// Revokes sessions inside tx and then commits, so that the caller's earlier changes in tx and the
// revocations take effect together or not at all. The request must carry a session, because
// FromContext is dereferenced without a check. The count is returned only once the commit has
// succeeded.
boost::asio::awaitable<util::Result<std::int64_t>> AccountHandler::EndFactorSessionsAndCommit(
    const http::Request& req, std::int64_t user_id, session::Store::Guard factor,
    postgres::Tx& tx) const {
  const postgres::QueryOptions in_tx{.deadline = std::nullopt, .tx = &tx};
  auto ended = co_await auth->deps_.sessions->RevokeOpenedWith(
      user_id, std::move(factor), session::FromContext(req)->id, in_tx);
  if (!ended) co_return util::Fail(std::move(ended.error()));
  if (auto committed = co_await tx.Commit(); !committed) {
    co_return util::Fail(std::move(committed.error()));
  }
  co_return *ended;
}

// Measures from the session's creation, so activity does not extend the window. The limit is
// inclusive: with a window of 5 minutes, a session exactly 5 minutes old passes and an older one
// gets the 401. On false the response is already written.
bool AccountHandler::Recent(const session::Session& s, http::Response& res) const {
  if (util::Clock::now() - s.created_at <= auth->deps_.cfg.reauth_window) return true;
  WriteError(res, 401, "re-authentication required");
  return false;
}

}  // namespace server
