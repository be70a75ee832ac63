// Sub-request endpoints with which a reverse proxy (nginx auth_request, Caddy
// forward_auth, Traefik forwardAuth) puts other applications behind the
// gateway's sessions. They run on every request of every protected
// application: one session read, no audit rows, nothing logged at INFO.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "http/message.hpp"

namespace logging {
class Logger;
}
namespace session {
class Store;
}

namespace server {

class ForwardAuthHandler {
 public:
  std::shared_ptr<const session::Store> sessions;
  config::Config cfg;
  std::shared_ptr<logging::Logger> log;

  // GET /auth/verify (nginx): 200 with the Remote-* headers, 401 without a
  // live session of an active account, 403 when ?group= names a role the
  // account lacks.
  boost::asio::awaitable<void> Verify(http::Request& req, http::Response& res) const;

  // GET /auth/forward (Caddy, Traefik): as verify, except that a browser
  // without a session whose forwarded target is an accepted return target is
  // sent to the login page with that target.
  boost::asio::awaitable<void> Forward(http::Request& req, http::Response& res) const;

 private:
  // kUnavailable: the session could not be looked up (a database outage).
  enum class Outcome { kAllowed, kNoSession, kForbidden, kUnavailable };
  boost::asio::awaitable<Outcome> Decide(const http::Request& req, http::Response& res) const;
};

// Where the request was going, from X-Forwarded-Proto, -Host and -Uri, as an
// accepted return target: the bare path when it is the gateway's own origin
// (the first WebAuthn origin, where the login page lives), else the absolute
// URL. nullopt when a header is missing or the target is not accepted.
std::optional<std::string> ForwardedReturnTo(const http::Request& req, const config::Config& cfg);

}  // namespace server
