// Issuing a sign-in session: the row and the sid cookie, shared by every
// road that signs a person in (and the development endpoint).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "audit/audit.hpp"
#include "http/message.hpp"
#include "session/store.hpp"
#include "user/credential.hpp"

namespace config {
struct Config;
}
namespace logging {
class Logger;
}
namespace postgres {
class Pool;
}

namespace server {

// What issuing a session needs; every member is borrowed for the call.
struct SessionIssuer {
  const session::Store& sessions;
  const config::Config& cfg;
  logging::Logger& log;
};

// Creates a session row for the account (created now, to the microsecond the
// database keeps, so the reply, the row and the cookie name the same instant)
// and sets the sid cookie. Returns the session, or nullopt after writing the
// 500 (503 in an outage) itself; log_area prefixes the ERROR record.
boost::asio::awaitable<std::optional<session::Session>> IssueSession(SessionIssuer issuer,
                                                                     const http::Request& req,
                                                                     http::Response& res,
                                                                     std::int64_t user_id,
                                                                     std::string_view log_area);

// What a sign-in needs; every member is borrowed for the call.
struct SignInDeps {
  postgres::Pool& pool;
  const audit::Logger& audit;
  const config::Config& cfg;
  logging::Logger& log;
};

// The writes of a sign-in around its session row.
struct SignInWrites {
  std::optional<audit::Event> before;          // recorded first (a possible clone)
  std::optional<user::Credential> credential;  // a passkey's counter and last use
  audit::Event issued;                         // recorded once the session row exists
  // The factor the sign-in verified: the session row goes in only while the
  // account is active and still has it (see session::Store::Guard).
  std::optional<session::Store::Guard> guard;
  // The 401 text when the guard let no session in (the road's refusal).
  std::string_view revoked_text = "login failed";
  // Called once the session row exists, before the issued event's outcome is
  // logged.
  std::function<void(const session::Session&)> on_issued;
};

// Signs the account in: the before event, the credential's counter, the
// account's last sign-in time, the session row and the issued event, in one
// round trip. Each write keeps its own outcome and log record as if made
// alone, in that order: a failed counter update is an ERROR record and a
// failed last-login update a WARN, neither stops the sign-in; a failed
// session row answers 500 (503 in an outage) and leaves the issued event
// unwritten. Sets the sid cookie and returns the session, or nullopt after
// writing the error reply. log_area prefixes the records.
boost::asio::awaitable<std::optional<session::Session>> SignIn(
    SignInDeps deps, const http::Request& req, http::Response& res, std::int64_t user_id,
    std::string_view log_area, SignInWrites writes);

}  // namespace server
