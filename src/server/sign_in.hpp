// Issuing a sign-in session: the row and the sid cookie, shared by every
// road that signs a person in (and the development endpoint).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/message.hpp"
#include "session/store.hpp"

namespace config {
struct Config;
}
namespace logging {
class Logger;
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

}  // namespace server
