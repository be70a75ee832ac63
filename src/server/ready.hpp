// Readiness: PostgreSQL answers a trivial query and Redis a PING, each within
// one second. /healthz stays a liveness check that touches neither.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/message.hpp"

namespace postgres {
class Pool;
}
namespace redis {
class Client;
}

namespace server {

inline constexpr std::chrono::seconds kReadyTimeout{1};

// "ok", or why the dependency is not ready.
struct Readiness {
  std::string postgres;
  std::string redis;
  bool ready() const { return postgres == "ok" && redis == "ok"; }
};

boost::asio::awaitable<Readiness> CheckReady(std::shared_ptr<postgres::Pool> pool,
                                             std::shared_ptr<redis::Client> rdb,
                                             std::chrono::milliseconds timeout = kReadyTimeout);

// GET /readyz: 200 {"status":"ready"} or 503 {"status":"unavailable"}; with
// details, also which dependency failed and why (for the metrics listener
// only: the public one says nothing about the inside).
http::Handler Readyz(std::shared_ptr<postgres::Pool> pool, std::shared_ptr<redis::Client> rdb,
                     bool details);

}  // namespace server
