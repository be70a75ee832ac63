// The gateway's request handler: every store and service built once, every
// route with its own wrappers, and the pipeline around the route table.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "http/message.hpp"
#include "util/error.hpp"

namespace logging {
class Logger;
}
namespace postgres {
class Pool;
}
namespace redis {
class Client;
}
namespace session {
class Store;
}
namespace user {
class Store;
}

namespace server {

struct Deps {
  config::Config config;
  std::shared_ptr<logging::Logger> log;
  std::shared_ptr<postgres::Pool> postgres;
  std::shared_ptr<redis::Client> redis;
  // Stores to use instead of the ones on Postgres, when set (tests put
  // failing ones here).
  std::shared_ptr<const session::Store> sessions = nullptr;
  std::shared_ptr<const user::Store> users = nullptr;
};

// Fails only when the WebAuthn relying-party settings are invalid.
util::Result<http::Handler> New(Deps deps);

// The handler of the metrics listener: GET /metrics (Prometheus text format)
// and GET /readyz with details; nothing else.
http::Handler NewMetrics(Deps deps);

}  // namespace server
