/*
 * Assembles the gateway's whole request handler from its configuration and connections. New
 * creates the stores and the shared handler objects, registers the routes, each with the session,
 * sign-in or rate-limit wrappers it needs, and then puts the layers common to every request around
 * the router. A bad proxy list or a rejected WebAuthn configuration makes it return an error
 * instead of a handler. NewMetrics builds a second, much smaller handler for the metrics listener,
 * without those layers.
 */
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
http::Handler BindMember(std::shared_ptr<const T> obj,
                         boost::asio::awaitable<void> (T::*fn)(http::Request&, http::Response&)
                             const) {
  // The handler holds a share of the object, which therefore lives as long as any route bound to
  // it.
  return [obj = std::move(obj), fn](http::Request& req,
                                    http::Response& res) -> boost::asio::awaitable<void> {
    co_await ((*obj).*fn)(req, res);
  };
}

}  // namespace

util::Result<http::Handler> New(Deps deps) {
  // Refers into the by-value deps, which ends when New returns, so whatever a route keeps beyond
  // that must hold its own copy.
  const config::Config& cfg = deps.config;
  http::Router router;

  // A store passed in by the caller takes precedence; otherwise one is made on the PostgreSQL
  // pool. The same instance then serves the session layer and the handlers below.
  auto sessions =
      deps.sessions ? deps.sessions : std::make_shared<const session::Store>(deps.postgres);
  auto users = deps.users ? deps.users : std::make_shared<const user::Store>(deps.postgres);
  auto invites = std::make_shared<const invite::Store>(deps.postgres);
  auto recoveries = std::make_shared<const recovery::Store>(deps.postgres);
  auto totp_store = std::make_shared<const totp::Store>(deps.postgres);
  auto limiter = std::shared_ptr<const ratelimit::Limiter>(ratelimit::New(deps.redis));
  auto trusted = util::AddrRanges::Parse(cfg.trusted_proxies);
  // The ranges are needed only by the outermost layer at the end, but a parse error stops the
  // set-up before any route is registered.
  if (!trusted) return util::Fail(trusted.error().Wrap("trusted proxies"));

  // Each route behind the session layer gets its own instance of it.
  auto with_session = [&](http::Handler h) {
    return session::Middleware(sessions, cfg.session_hmac_key, deps.log,
                               cfg.cookie_domain)(std::move(h));
  };
  router.Handle("GET /healthz", Healthz);
  router.Handle("GET /favicon.ico", Favicon);
  router.Handle("GET /readyz", Readyz(deps.postgres, deps.redis, false));
  // Not wrapped in RequireSession, because AppShell itself decides what a visitor without a
  // session gets: the redirect to the login page.
  router.Handle("GET /", with_session(AppShell(cfg.site_name)));
  // The session layer reads the session, the account and its roles in one
  // statement: /whoami answers from it.
  router.Handle("GET /whoami", with_session(RequireSession(Whoami())));
  // The application's files (the demo's /hello.wasm and /odin.js, or those of
  // the directory the build embedded), each behind the session.
  for (const std::string& file : AppAssetFiles()) {
    // The session layer has to be the outer one, since RequireSession judges what that layer
    // found. An outage is answered here with the page variant, where the other uses of
    // RequireSession keep its default.
    router.Handle("GET /" + file, with_session(RequireSession(
                                      ServeAppAsset(file, ContentTypeFor(file)), Outage::kPage)));
  }
  router.Handle("GET /register", ServePage("register.html", cfg.site_name));
  router.Handle("GET /login", ServePage("login.html", cfg.site_name));
  router.Handle("GET /api/invite", InviteHandler(invites, recoveries));

  authn::Config rp{cfg.webauthn_rp_id, cfg.webauthn_rp_display_name, cfg.webauthn_rp_origins,
                   cfg.webauthn_resident_key, cfg.webauthn_user_verification};
  auto service = authn::Service::New(rp);
  // A relying-party configuration that the service refuses ends the set-up here, before a handler
  // exists that could take requests.
  if (!service) return util::Fail(service.error());

  // One object behind all the sign-in and registration routes; AccountHandler receives it as well,
  // so both work with the same stores and limiter.
  auto a = std::make_shared<const AuthHandler>(AuthHandler::Deps{
      .authn = std::make_shared<const authn::Service>(std::move(*service)),
      .challenges = authn::NewChallengeStore(deps.redis),
      .users = users,
      .invites = invites,
      .recoveries = recoveries,
      .grants = std::make_shared<const enrol::GrantStore>(deps.redis),
      .totp = totp_store,
      .sessions = sessions,
      .limiter = limiter,
      .audit = audit::NewLogger(deps.postgres, deps.log),
      .rdb = deps.redis,
      .cfg = cfg,
      .log = deps.log,
      .pool = deps.postgres,
  });

  // This wrapper goes around both the passkey and the TOTP registration start, which therefore
  // draw on one hourly budget per address: with a limit of 10, six passkey starts leave four for
  // TOTP.
  auto register_begin_limit =
      PerIPLimiter(limiter, "register:begin", cfg.rate_limit.register_begin_per_hour, 1h, deps.log);
  auto login_begin_limit =
      PerIPLimiter(limiter, "login:begin", cfg.rate_limit.login_begin_per_hour, 1h, deps.log);
  router.Handle("POST /auth/webauthn/register/begin",
                register_begin_limit(BindMember(a, &AuthHandler::RegisterBegin)));
  router.Handle("POST /auth/webauthn/register/finish", BindMember(a, &AuthHandler::RegisterFinish));
  router.Handle("POST /auth/webauthn/login/begin",
                login_begin_limit(BindMember(a, &AuthHandler::LoginBegin)));
  // The login page asks for this on every visit: its own window, so page
  // views never use up the budget of the e-mail road.
  auto discoverable_begin_limit = PerIPLimiter(limiter, "login:discoverable",
                                               cfg.rate_limit.login_begin_per_hour, 1h, deps.log);
  router.Handle("POST /auth/webauthn/login/discoverable/begin",
                discoverable_begin_limit(BindMember(a, &AuthHandler::LoginBeginDiscoverable)));
  router.Handle("POST /auth/webauthn/login/finish", BindMember(a, &AuthHandler::LoginFinish));
  router.Handle("POST /auth/totp/setup/begin",
                register_begin_limit(BindMember(a, &AuthHandler::TotpSetupBegin)));
  router.Handle("POST /auth/totp/setup/finish", BindMember(a, &AuthHandler::TotpSetupFinish));
  router.Handle("POST /auth/totp/login", BindMember(a, &AuthHandler::TotpLogin));

  // The person's own account; every change needs the session's account to be active.
  auto account = std::make_shared<const AccountHandler>(AccountHandler{a});
  // Logout, logout everywhere and the account page have the session layer but not RequireSession,
  // so these handlers also run without a usable session and must deal with that case themselves.
  router.Handle("POST /auth/logout", with_session(BindMember(account, &AccountHandler::Logout)));
  router.Handle("POST /auth/logout/all",
                with_session(BindMember(account, &AccountHandler::LogoutAll)));
  router.Handle("GET /account", with_session(BindMember(account, &AccountHandler::Page)));
  // Puts the three wrappers in their required order: session layer outside, RequireSession next,
  // the member function inside. A new route that acts on the signed-in account belongs behind
  // this.
  auto signed_in =
      [&](boost::asio::awaitable<void> (AccountHandler::*fn)(http::Request&, http::Response&)
              const) { return with_session(RequireSession(BindMember(account, fn))); };
  router.Handle("GET /api/account", signed_in(&AccountHandler::Overview));
  router.Handle("POST /api/account/sessions/revoke", signed_in(&AccountHandler::RevokeSession));
  router.Handle("POST /api/account/credentials/rename",
                signed_in(&AccountHandler::RenameCredential));
  router.Handle("POST /api/account/credentials/remove",
                signed_in(&AccountHandler::RemoveCredential));
  router.Handle("POST /api/account/totp/remove", signed_in(&AccountHandler::RemoveTotp));
  router.Handle("POST /auth/webauthn/add/begin", signed_in(&AccountHandler::PasskeyAddBegin));
  router.Handle("POST /auth/webauthn/add/finish", signed_in(&AccountHandler::PasskeyAddFinish));
  router.Handle("POST /auth/totp/add/begin", signed_in(&AccountHandler::TotpAddBegin));
  router.Handle("POST /auth/totp/add/finish", signed_in(&AccountHandler::TotpAddFinish));
  // These two routes are registered without the session layer; the handler is given the session
  // store directly instead.
  auto fwd =
      std::make_shared<const ForwardAuthHandler>(ForwardAuthHandler{sessions, cfg, deps.log});
  router.Handle("GET /auth/verify", BindMember(fwd, &ForwardAuthHandler::Verify));
  router.Handle("GET /auth/forward", BindMember(fwd, &ForwardAuthHandler::Forward));

  // Outside development the route is not registered at all, so there is no check inside the
  // handler to rely on.
  if (cfg.IsDev()) {
    auto debug = std::make_shared<const DebugHandler>(DebugHandler{sessions, users, cfg, deps.log});
    router.Handle("POST /debug/session", with_session(CreateSessionHandler(debug)));
  }

  // Each step wraps the one before, so the last is outermost. A request passes ClientAddress,
  // Metered, SecurityHeaders, CsrfCheck and MaxBodySize before the router. ClientAddress comes
  // first so that the address is settled before the per-address limits on the routes apply.
  // CsrfCheck sits inside SecurityHeaders and Metered, so its 403 replies carry the headers and
  // pass through the metering as well.
  http::Handler h = router.AsHandler();
  h = MaxBodySize(std::move(h));
  h = CsrfCheck(cfg.allowed_origins, std::move(h));
  h = SecurityHeaders(std::move(h));
  h = Metered(router, std::move(h));
  h = ClientAddress(std::make_shared<const util::AddrRanges>(std::move(*trusted)), std::move(h));
  return h;
}

http::Handler NewMetrics(Deps deps) {
  http::Router router;
  router.Handle("GET /metrics",
                [](http::Request&, http::Response& res) -> boost::asio::awaitable<void> {
                  // The version parameter names the Prometheus text exposition format, which
                  // scrapers use to pick a parser.
                  res.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
                  res.body = metrics::Render();
                  co_return;
                });
  // With details, so the reply names each dependency's state. This call has its own cached result,
  // separate from that of the public route.
  router.Handle("GET /readyz", Readyz(deps.postgres, deps.redis, true));
  return router.AsHandler();
}

}  // namespace server
