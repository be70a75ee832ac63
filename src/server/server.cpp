#include "server/server.hpp"

#include "http/router.hpp"
#include "invite/store.hpp"
#include "logging/logging.hpp"
#include "postgres/pool.hpp"
#include "redis/client.hpp"
#include "server/helpers.hpp"
#include "server/invite_handler.hpp"
#include "server/pipeline.hpp"

namespace server {

util::Result<http::Handler> New(Deps deps) {
  const config::Config& cfg = deps.Config;
  http::Router router;

  auto invites = std::make_shared<const invite::Store>(deps.Postgres);

  router.Handle("GET /healthz", healthz);
  router.Handle("GET /favicon.ico", favicon);
  router.Handle("GET /api/invite", inviteHandler(invites));

  http::Handler h = router.AsHandler();
  h = maxBodySize(std::move(h));
  h = csrfCheck(cfg.AllowedOrigins, std::move(h));
  h = securityHeaders(std::move(h));
  return h;
}

}  // namespace server
