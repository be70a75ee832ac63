// POST /debug/session: signs the caller in as any existing account, for
// trying the application by hand or from scripts. Registered only in the
// development environment.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "config/config.hpp"
#include "http/message.hpp"

namespace logging {
class Logger;
}
namespace session {
class Store;
}
namespace user {
class Store;
}

namespace server {

struct DebugHandler {
  std::shared_ptr<const session::Store> sessions;
  std::shared_ptr<const user::Store> users;
  config::Config cfg;
  std::shared_ptr<logging::Logger> log;

  // Body {"user_id": N}. 201 {"expires_at","session_id","user_id"} with the
  // sid cookie; 400 "invalid body"; 404 "user not found"; 500 otherwise. The
  // account's status is not looked at.
  boost::asio::awaitable<void> CreateSession(http::Request& req, http::Response& res) const;
};

// The route handler of a shared DebugHandler. It answers clients on this
// machine only (403 "loopback clients only" to any other peer, also one that
// came through a proxy), so that a gateway reachable from a network never
// signs anyone in without a credential.
http::Handler CreateSessionHandler(std::shared_ptr<const DebugHandler> h);

}  // namespace server
