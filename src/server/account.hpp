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

namespace session {
struct Session;
}

namespace server {

class accountHandler {
 public:
  // The stores, services and settings of the sign-in endpoints, shared.
  std::shared_ptr<const authHandler> auth;

  // POST /auth/logout and /auth/logout/all (behind the session middleware,
  // not behind requireSession: signing out without a session succeeds too).
  boost::asio::awaitable<void> logout(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> logoutAll(http::Request& req, http::Response& res) const;

  // GET /account, behind the session middleware: the page for a signed-in
  // active account, otherwise a 302 to /login.
  boost::asio::awaitable<void> page(http::Request& req, http::Response& res) const;

  // The JSON API, behind the session middleware and requireSession.
  boost::asio::awaitable<void> overview(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> revokeSession(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> renameCredential(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> removeCredential(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> removeTotp(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> passkeyAddBegin(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> passkeyAddFinish(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> totpAddBegin(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> totpAddFinish(http::Request& req, http::Response& res) const;

  // The account of the request's session when it is active. Otherwise writes
  // the refusal (401 "unauthorized"; 403 "account disabled"; 500) and
  // returns nullopt.
  boost::asio::awaitable<std::optional<user::User>> signedIn(const http::Request& req,
                                                             http::Response& res) const;

  // True when the session was issued within the re-authentication window;
  // otherwise writes 401 "re-authentication required".
  bool recent(const session::Session& s, http::Response& res) const;
};

// The handle under which the account page names a session: it identifies the
// row without handing out the identifier that the cookie carries.
std::string sessionHandle(std::string_view session_id);

}  // namespace server
