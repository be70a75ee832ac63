#include "session/middleware.hpp"

#include "logging/logging.hpp"
#include "session/session.hpp"

namespace session {

void WithSession(http::Request& req, Session s) {
  req.SetValue<Session>(std::make_shared<const Session>(std::move(s)));
}

const Session* FromContext(const http::Request& req) { return req.Value<Session>(); }

const Holder* HolderFromContext(const http::Request& req) { return req.Value<Holder>(); }

http::Middleware Middleware(std::shared_ptr<const Store> store, std::string key,
                            std::shared_ptr<logging::Logger> log, std::string cookie_domain,
                            bool with_holder) {
  return
      [store = std::move(store), key = std::move(key), log = std::move(log),
       cookie_domain = std::move(cookie_domain), with_holder](http::Handler next) -> http::Handler {
        return [store, key, log, cookie_domain, with_holder, next = std::move(next)](
                   http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
          auto id = IDFromRequest(req, key);
          if (id) {
            util::Result<Session> s = util::Fail(ErrNotFound);
            bool decided = false;
            if (with_holder) {
              auto sh = co_await store->GetWithHolder(*id);
              if (sh) {
                req.SetValue<Holder>(std::make_shared<const Holder>(std::move(sh->holder)));
                s = std::move(sh->session);
                decided = true;
              } else if (sh.error().Is(ErrNotFound)) {
                decided = true;
              }
            }
            if (!decided) s = co_await store->Get(*id);
            if (s) {
              WithSession(req, std::move(*s));
            } else {
              if (!s.error().Is(ErrNotFound)) {
                log->Warn("session lookup failed",
                          {{"error", s.error()}, {"session_hash", LogHash(*id)}});
              }
              ClearCookie(res, cookie_domain);
            }
          } else if (id.error().Is(ErrInvalidSignature)) {
            log->Debug("invalid session cookie", {{"error", id.error()}});
          }
          co_await next(req, res);
        };
      };
}

}  // namespace session
