#include "server/ready.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "postgres/pool.hpp"
#include "redis/client.hpp"
#include "server/helpers.hpp"
#include "server/reply.hpp"

namespace server {
namespace {

namespace asio = boost::asio;

const char* const kTimedOut = "no answer within the time-out";

// The two probes run side by side; the timer ends the wait early once both
// have answered. A probe that answers late finds nobody waiting.
struct Probe {
  explicit Probe(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  Readiness result{kTimedOut, kTimedOut};
  int pending = 2;

  void Done() {
    if (--pending == 0) timer.cancel();
  }
};

std::string Outcome(const util::Result<void>& r) { return r ? "ok" : r.error().text(); }

}  // namespace

asio::awaitable<Readiness> CheckReady(std::shared_ptr<postgres::Pool> pool,
                                      std::shared_ptr<redis::Client> rdb,
                                      std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto probe = std::make_shared<Probe>(ex);
  probe->timer.expires_after(timeout);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::co_spawn(
      ex,
      [probe, pool, deadline]() -> asio::awaitable<void> {
        postgres::QueryOptions opts;
        opts.deadline = deadline;
        auto r = co_await pool->Ping(opts);
        probe->result.postgres = Outcome(r);
        probe->Done();
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [probe, rdb]() -> asio::awaitable<void> {
        auto r = co_await rdb->Ping();
        probe->result.redis = Outcome(r);
        probe->Done();
      },
      asio::detached);
  boost::system::error_code ec;
  co_await probe->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  Readiness out = probe->result;
  // Whatever has not answered by now counts as down, even if it answers later.
  if (probe->pending > 0) {
    probe->pending = -1;
  }
  co_return out;
}

http::Handler Readyz(std::shared_ptr<postgres::Pool> pool, std::shared_ptr<redis::Client> rdb,
                     bool details) {
  return [pool, rdb, details](http::Request&, http::Response& res) -> asio::awaitable<void> {
    Readiness r = co_await CheckReady(pool, rdb);
    JSONReply reply;
    if (details) reply.String("postgres", r.postgres).String("redis", r.redis);
    reply.String("status", r.ready() ? "ready" : "unavailable").Write(res, r.ready() ? 200 : 503);
  };
}

}  // namespace server
