// Readiness: PostgreSQL answers and takes writes, Redis answers as a master,
// each within one second. /healthz stays a liveness check that touches
// neither.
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
// How old an answer /readyz may give: requests within this time of a check
// share its result instead of each asking the servers again.
inline constexpr std::chrono::seconds kReadyMaxAge{1};

// "ok", or why the dependency is not ready.
struct Readiness {
  std::string postgres;
  std::string redis;
  bool ready() const { return postgres == "ok" && redis == "ok"; }
};

// Asks both servers, side by side: PostgreSQL whether its sessions may write
// (transaction_read_only is off: not a standby, not set read-only), Redis
// for its ROLE (a master; a replica refuses writes).
boost::asio::awaitable<Readiness> CheckReady(std::shared_ptr<postgres::Pool> pool,
                                             std::shared_ptr<redis::Client> rdb,
                                             std::chrono::milliseconds timeout = kReadyTimeout);

// GET /readyz: 200 {"status":"ready"} or 503 {"status":"unavailable"}; with
// details, also which dependency failed and why (for the metrics listener
// only: the public one says nothing about the inside). At most one check is
// out at a time; requests meanwhile wait for its result, and a result is
// reused for kReadyMaxAge.
http::Handler Readyz(std::shared_ptr<postgres::Pool> pool, std::shared_ptr<redis::Client> rdb,
                     bool details);

}  // namespace server
