#include "server/server.hpp"

#include <chrono>

#include "audit/audit.hpp"
#include "authn/challenge_store.hpp"
#include "authn/config.hpp"
#include "authn/service.hpp"
#include "enrol/grant.hpp"
#include "http/router.hpp"
#include "invite/store.hpp"
#include "logging/logging.hpp"
#include "metrics/metrics.hpp"
#include "postgres/pool.hpp"
#include "ratelimit/ratelimit.hpp"
#include "recovery/store.hpp"
#include "redis/client.hpp"
#include "server/account.hpp"
#include "server/auth.hpp"
#include "server/debug.hpp"
#include "server/forward_auth.hpp"
#include "server/helpers.hpp"
#include "server/invite_handler.hpp"
#include "server/metered.hpp"
#include "server/pages.hpp"
#include "server/pipeline.hpp"
#include "server/ready.hpp"
#include "server/session_handlers.hpp"
#include "session/middleware.hpp"
#include "session/store.hpp"
#include "totp/store.hpp"
#include "user/store.hpp"

namespace server {
namespace {

using namespace std::chrono_literals;

// Binds a member handler of a shared object.
template <class T>
http::Handler bind(std::shared_ptr<const T> obj,
                   boost::asio::awaitable<void> (T::*fn)(http::Request&, http::Response&) const) {
  return [obj = std::move(obj), fn](http::Request& req,
                                    http::Response& res) -> boost::asio::awaitable<void> {
    co_await ((*obj).*fn)(req, res);
  };
}

}  // namespace

util::Result<http::Handler> New(Deps deps) {
  const config::Config& cfg = deps.Config;
  http::Router router;

  auto sessions = std::make_shared<const session::Store>(deps.Postgres);
  auto users = std::make_shared<const user::Store>(deps.Postgres);
  auto invites = std::make_shared<const invite::Store>(deps.Postgres);
  auto recoveries = std::make_shared<const recovery::Store>(deps.Postgres);
  auto totp_store = std::make_shared<const totp::Store>(deps.Postgres);
  auto limiter = std::shared_ptr<const ratelimit::Limiter>(ratelimit::New(deps.Redis));
  auto trusted = util::AddrRanges::Parse(cfg.TrustedProxies);
  if (!trusted) return util::Fail(trusted.error().Wrap("trusted proxies"));

  // Each route behind the session layer gets its own instance of it.
  auto withSession = [&](http::Handler h) {
    return session::Middleware(sessions, cfg.SessionHMACKey, deps.Log,
                               cfg.CookieDomain)(std::move(h));
  };
  router.Handle("GET /healthz", healthz);
  router.Handle("GET /favicon.ico", favicon);
  router.Handle("GET /readyz", readyz(deps.Postgres, deps.Redis, false));
  router.Handle("GET /", withSession(index(users, deps.Log, cfg.SiteName)));
  // /whoami reads the session, the account and its roles in one statement.
  router.Handle("GET /whoami",
                session::Middleware(sessions, cfg.SessionHMACKey, deps.Log, cfg.CookieDomain,
                                    /*with_holder=*/true)(requireSession(whoami(users, deps.Log))));
  // The application's files (the demo's /hello.wasm and /odin.js, or those of
  // the directory the build embedded), each behind the session.
  for (const std::string& file : appAssetFiles()) {
    router.Handle("GET /" + file, withSession(requireSession(
                                      serveAppAsset(file, contentTypeFor(file)), Outage::kPage)));
  }
  router.Handle("GET /register", servePage("register.html", cfg.SiteName));
  router.Handle("GET /login", servePage("login.html", cfg.SiteName));
  router.Handle("GET /api/invite", inviteHandler(invites, recoveries));

  authn::Config rp{cfg.WebAuthnRPID, cfg.WebAuthnRPDisplayName, cfg.WebAuthnRPOrigins,
                   cfg.WebAuthnResidentKey};
  auto service = authn::Service::New(rp);
  if (!service) return util::Fail(service.error());

  auto a = std::make_shared<const authHandler>(authHandler::Deps{
      .authn = std::make_shared<const authn::Service>(std::move(*service)),
      .challenges = authn::NewChallengeStore(deps.Redis),
      .users = users,
      .invites = invites,
      .recoveries = recoveries,
      .grants = std::make_shared<const enrol::GrantStore>(deps.Redis),
      .totp = totp_store,
      .sessions = sessions,
      .limiter = limiter,
      .audit = audit::NewLogger(deps.Postgres, deps.Log),
      .rdb = deps.Redis,
      .cfg = cfg,
      .log = deps.Log,
      .pool = deps.Postgres,
  });

  auto registerBeginLimit =
      perIPLimiter(limiter, "register:begin", cfg.RateLimit.RegisterBeginPerHour, 1h, deps.Log);
  auto loginBeginLimit =
      perIPLimiter(limiter, "login:begin", cfg.RateLimit.LoginBeginPerHour, 1h, deps.Log);
  router.Handle("POST /auth/webauthn/register/begin",
                registerBeginLimit(bind(a, &authHandler::registerBegin)));
  router.Handle("POST /auth/webauthn/register/finish", bind(a, &authHandler::registerFinish));
  router.Handle("POST /auth/webauthn/login/begin",
                loginBeginLimit(bind(a, &authHandler::loginBegin)));
  // The login page asks for this on every visit: its own window, so page
  // views never use up the budget of the e-mail road.
  auto discoverableBeginLimit =
      perIPLimiter(limiter, "login:discoverable", cfg.RateLimit.LoginBeginPerHour, 1h, deps.Log);
  router.Handle("POST /auth/webauthn/login/discoverable/begin",
                discoverableBeginLimit(bind(a, &authHandler::loginBeginDiscoverable)));
  router.Handle("POST /auth/webauthn/login/finish", bind(a, &authHandler::loginFinish));
  router.Handle("POST /auth/totp/setup/begin",
                registerBeginLimit(bind(a, &authHandler::totpSetupBegin)));
  router.Handle("POST /auth/totp/setup/finish", bind(a, &authHandler::totpSetupFinish));
  router.Handle("POST /auth/totp/login", bind(a, &authHandler::totpLogin));

  // The person's own account; every change needs the session's account to be active.
  auto account = std::make_shared<const accountHandler>(accountHandler{a});
  router.Handle("POST /auth/logout", withSession(bind(account, &accountHandler::logout)));
  router.Handle("POST /auth/logout/all", withSession(bind(account, &accountHandler::logoutAll)));
  router.Handle("GET /account", withSession(bind(account, &accountHandler::page)));
  auto signedIn =
      [&](boost::asio::awaitable<void> (accountHandler::*fn)(http::Request&, http::Response&)
              const) { return withSession(requireSession(bind(account, fn))); };
  router.Handle("GET /api/account", signedIn(&accountHandler::overview));
  router.Handle("POST /api/account/sessions/revoke", signedIn(&accountHandler::revokeSession));
  router.Handle("POST /api/account/credentials/rename",
                signedIn(&accountHandler::renameCredential));
  router.Handle("POST /api/account/credentials/remove",
                signedIn(&accountHandler::removeCredential));
  router.Handle("POST /api/account/totp/remove", signedIn(&accountHandler::removeTotp));
  router.Handle("POST /auth/webauthn/add/begin", signedIn(&accountHandler::passkeyAddBegin));
  router.Handle("POST /auth/webauthn/add/finish", signedIn(&accountHandler::passkeyAddFinish));
  router.Handle("POST /auth/totp/add/begin", signedIn(&accountHandler::totpAddBegin));
  router.Handle("POST /auth/totp/add/finish", signedIn(&accountHandler::totpAddFinish));
  auto fwd =
      std::make_shared<const forwardAuthHandler>(forwardAuthHandler{sessions, cfg, deps.Log});
  router.Handle("GET /auth/verify", bind(fwd, &forwardAuthHandler::verify));
  router.Handle("GET /auth/forward", bind(fwd, &forwardAuthHandler::forward));

  if (cfg.IsDev()) {
    auto debug = std::make_shared<const debugHandler>(debugHandler{sessions, users, cfg, deps.Log});
    router.Handle("POST /debug/session", withSession(createSessionHandler(debug)));
  }

  http::Handler h = router.AsHandler();
  h = maxBodySize(std::move(h));
  h = csrfCheck(cfg.AllowedOrigins, std::move(h));
  h = securityHeaders(std::move(h));
  h = metered(router, std::move(h));
  h = clientAddress(std::make_shared<const util::AddrRanges>(std::move(*trusted)), std::move(h));
  return h;
}

http::Handler NewMetrics(Deps deps) {
  http::Router router;
  router.Handle("GET /metrics",
                [](http::Request&, http::Response& res) -> boost::asio::awaitable<void> {
                  res.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
                  res.body = metrics::Render();
                  co_return;
                });
  router.Handle("GET /readyz", readyz(deps.Postgres, deps.Redis, true));
  return router.AsHandler();
}

}  // namespace server
