// The signed-in person's own account: signing out (here or everywhere), the
// account page and its JSON API (sessions, passkeys, authenticator app), and
// adding a passkey or an app to an active account.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "server/auth.hpp"
#include "session/store.hpp"

namespace session {
struct Session;
}

namespace server {

class AccountHandler {
 public:
  // The stores, services and settings of the sign-in endpoints, shared.
  std::shared_ptr<const AuthHandler> auth;

  // POST /auth/logout and /auth/logout/all (behind the session middleware,
  // not behind RequireSession: signing out without a session succeeds too).
  boost::asio::awaitable<void> Logout(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> LogoutAll(http::Request& req, http::Response& res) const;

  // GET /account, behind the session middleware: the page for a signed-in
  // active account, otherwise a 302 to /login.
  boost::asio::awaitable<void> Page(http::Request& req, http::Response& res) const;

  // The JSON API, behind the session middleware and RequireSession.
  boost::asio::awaitable<void> Overview(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> RevokeSession(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> RenameCredential(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> RemoveCredential(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> RemoveTotp(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> PasskeyAddBegin(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> PasskeyAddFinish(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> TotpAddBegin(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> TotpAddFinish(http::Request& req, http::Response& res) const;

  // The account of the request's session when it is active. Otherwise writes
  // the refusal (401 "unauthorized"; 403 "account disabled"; 500) and
  // returns nullopt.
  boost::asio::awaitable<std::optional<user::User>> signed_in(const http::Request& req,
                                                              http::Response& res) const;

  // A transaction holding the lock on the account row, for a change of its
  // factors: two removals at once then run one after the other, so neither
  // can take the factor the other counted on, and a sign-in running at the
  // same time finishes before the change or sees it. Errors as Pool::Begin
  // and user::Store::LockAccount.
  boost::asio::awaitable<util::Result<std::unique_ptr<postgres::Tx>>> LockedChange(
      std::int64_t user_id) const;

  // The end of a factor's removal or replacement inside a LockedChange
  // transaction: the live sessions that factor opened are ended (but the
  // request's own), then the transaction commits. Returns how many ended.
  boost::asio::awaitable<util::Result<std::int64_t>> EndFactorSessionsAndCommit(
      const http::Request& req, std::int64_t user_id, session::Store::Guard factor,
      postgres::Tx& tx) const;

  // True when the session was issued within the re-authentication window;
  // otherwise writes 401 "re-authentication required".
  bool Recent(const session::Session& s, http::Response& res) const;
};

// The handle under which the account page names a session: it identifies the
// row without handing out the identifier that the cookie carries.
std::string SessionHandle(std::string_view session_id);

}  // namespace server
