/*
 * Reads the session behind a request's sid cookie and leaves the outcome on the request for later
 * handlers. Read does the look-up; Middleware then stores a live result as two values, the Session
 * and its Holder, stores a marker for a failed look-up, and stores nothing when there is no
 * session. LookupOf recovers the outcome from which of these is present.
 */
#include "session/middleware.hpp"

#include "logging/logging.hpp"
#include "session/session.hpp"

namespace session {

void WithSession(http::Request& req, Session s) {
  req.SetValue<Session>(std::make_shared<const Session>(std::move(s)));
}

const Session* FromContext(const http::Request& req) { return req.Value<Session>(); }

namespace {
// Request values are found by type, so the presence of this empty one is the whole message.
struct LookupFailed {};
}  // namespace

Lookup LookupOf(const http::Request& req) {
  if (FromContext(req) != nullptr) return Lookup::kLive;
  if (req.Value<LookupFailed>() != nullptr) return Lookup::kFailed;
  return Lookup::kNoSession;
}

const Holder* HolderFromContext(const http::Request& req) { return req.Value<Holder>(); }

bool Admitted(const Holder& h) { return h.user_id != 0 && h.status == user::Status::kActive; }

boost::asio::awaitable<Reading> Read(const Store& store, const http::Request& req,
                                     http::Response& res, const std::string& key,
                                     logging::Logger& log, const std::string& cookie_domain,
                                     postgres::QueryOptions opts) {
  auto id = IDFromRequest(req, key);
  if (!id) {
    // A missing or dotless cookie gives ErrNoSession and passes without a log record.
    if (id.error().Is(ErrInvalidSignature)) {
      log.Debug("invalid session cookie", {{"error", id.error()}});
    }
    co_return Reading{};
  }
  auto found = co_await store.GetWithHolder(*id, opts);
  if (found) {
    if (found->holder.user_id == 0) {
      log.Warn("session references missing user",
               {{"user_id", found->session.user_id}, {"session_hash", LogHash(*id)}});
    }
    co_return Reading{Lookup::kLive, std::move(*found)};
  }
  if (found.error().Is(ErrNotFound)) {
    ClearCookie(res, cookie_domain);
    co_return Reading{};
  }
  log.Warn("session lookup failed", {{"error", found.error()}, {"session_hash", LogHash(*id)}});
  co_return Reading{Lookup::kFailed, std::nullopt};
}

http::Middleware Middleware(std::shared_ptr<const Store> store, std::string key,
                            std::shared_ptr<logging::Logger> log, std::string cookie_domain) {
  return [store = std::move(store), key = std::move(key), log = std::move(log),
          cookie_domain = std::move(cookie_domain)](http::Handler next) -> http::Handler {
    // The coroutine reads its captures through this closure, so the handler object must stay alive
    // until the awaited call has finished.
    return [store, key, log, cookie_domain, next = std::move(next)](
               http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
      Reading read = co_await Read(*store, req, res, key, *log, cookie_domain);
      if (read.lookup == Lookup::kLive) {
        // The holder and the session are separate members, so moving one out leaves the other
        // intact for the next line.
        req.SetValue<Holder>(std::make_shared<const Holder>(std::move(read.live->holder)));
        WithSession(req, std::move(read.live->session));
      } else if (read.lookup == Lookup::kFailed) {
        static const auto kFailed = std::make_shared<const LookupFailed>();
        req.SetValue<LookupFailed>(kFailed);
      }
      co_await next(req, res);
    };
  };
}

}  // namespace session
