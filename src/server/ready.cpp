/*
 * Answers readiness requests from a result shared between them, so that a burst of requests costs
 * the two servers one check. Readyz creates the shared state, Current either returns the recent
 * result or queues a waiter and, if no check is out, starts one. That check runs CheckReady, which
 * probes both servers at once under a single timer, and Publish stores the outcome and wakes the
 * waiters. The mutex guards the cached result, the checking flag and the waiter list, and is not
 * held across a co_await.
 */
#include "server/ready.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "postgres/pool.hpp"
#include "redis/client.hpp"
#include "server/helpers.hpp"
#include "server/reply.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const char* const kTimedOut = "no answer within the time-out";

// The two probes run side by side; the timer ends the wait early once both
// have answered. A probe that answers late finds nobody waiting.
struct Probe {
  explicit Probe(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // Both start as timed out, so a probe that has not answered needs no further handling: its text
  // is already the right one.
  Readiness result{kTimedOut, kTimedOut};
  int pending = 2;

  void Done() {
    if (--pending == 0) timer.cancel();
  }
};

asio::awaitable<std::string> PostgresWritable(std::shared_ptr<postgres::Pool> pool,
                                              Clock::time_point deadline) {
  postgres::QueryOptions opts;
  opts.deadline = deadline;
  auto r = co_await pool->Query("SELECT current_setting('transaction_read_only')", {}, opts);
  if (!r) co_return r.error().text();
  // An answer without rows becomes an empty value, which is not "off" and so counts as read-only.
  auto v = r->empty() ? util::Result<std::string>("") : (*r)[0].Text(0);
  if (!v) co_return v.error().text();
  if (*v != "off") co_return "read-only (transaction_read_only is " + *v + ")";
  co_return std::string("ok");
}

// Takes no deadline of its own: CheckReady stops waiting when its timer fires, while this call may
// still be running.
asio::awaitable<std::string> RedisMaster(std::shared_ptr<redis::Client> rdb) {
  std::vector<std::string> role_command{"ROLE"};
  auto r = co_await rdb->Do(std::move(role_command));
  if (!r) co_return r.error().text();
  if (r->kind != redis::Reply::Kind::Array || r->elements.empty()) {
    co_return std::string("unexpected reply to ROLE");
  }
  // The first element of a ROLE reply names the role; a replica says "slave", which gives "not a
  // master (role slave)".
  const std::string& role = r->elements[0].str;
  if (role != "master") co_return "not a master (role " + role + ")";
  co_return std::string("ok");
}

// The result of the last check and the requests waiting for the one out.
// Requests come from every loop: each waiter is woken on its own.
struct Shared {
  struct Waiter {
    // The timer is set never to expire in practice; it serves as a signal that Publish fires by
    // cancelling it.
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, Clock::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<Readiness> result;
  };

  std::shared_ptr<postgres::Pool> pool;
  std::shared_ptr<redis::Client> rdb;
  std::mutex mu;
  std::optional<Readiness> last;
  Clock::time_point checked_at{};
  bool checking = false;
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<Waiter>>> waiters;

  // Publishes a check's result and wakes whoever waited for it.
  void Publish(const Readiness& r) {
    decltype(waiters) woken;
    {
      std::lock_guard lock(mu);
      last = r;
      checked_at = Clock::now();
      checking = false;
      // Taking the list under the same lock that clears checking means that a request arriving
      // afterwards joins the next check or reads the new result, and none is left behind.
      woken.swap(waiters);
    }
    for (auto& [ex, w] : woken) {
      // A timer is not safe to touch from several threads, so the result and the cancel are posted
      // to the waiter's own executor. The result goes first, because the woken loop in Current
      // tests it.
      asio::post(ex, [w, r] {
        w->result = r;
        w->timer.cancel();
      });
    }
  }
};

asio::awaitable<Readiness> Current(std::shared_ptr<Shared> shared) {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Shared::Waiter>(ex);
  bool start = false;
  {
    std::lock_guard lock(shared->mu);
    // With a check finished at 10.0 s, a request at 10.6 s gets its result; one at 11.0 s does
    // not, as the age must be below one second.
    if (shared->last && Clock::now() - shared->checked_at < kReadyMaxAge) co_return *shared->last;
    shared->waiters.emplace_back(ex, waiter);
    // Only the request that turns checking from false to true starts the check. The waiter is
    // queued in the same locked section, so Publish cannot run in between and miss it.
    start = !std::exchange(shared->checking, true);
  }
  if (start) {
    asio::co_spawn(
        ex,
        [shared]() -> asio::awaitable<void> {
          Readiness r{kTimedOut, kTimedOut};
          try {
            r = co_await CheckReady(shared->pool, shared->rdb);
          } catch (const std::exception& e) {
            // The exception becomes a result so that Publish is still reached; without it checking
            // would stay true and later requests would wait without end.
            r = Readiness{e.what(), e.what()};
          }
          shared->Publish(r);
        },
        asio::detached);
  }
  // Testing the result before waiting covers a wake-up that came before the wait began, when
  // cancelling the timer had nothing to cancel.
  while (!waiter->result) {
    boost::system::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return *waiter->result;
}

}  // namespace

asio::awaitable<Readiness> CheckReady(std::shared_ptr<postgres::Pool> pool,
                                      std::shared_ptr<redis::Client> rdb,
                                      std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with both probe coroutines, since a late one still writes its result after this
  // function has returned.
  auto probe = std::make_shared<Probe>(ex);
  probe->timer.expires_after(timeout);
  const auto deadline = Clock::now() + timeout;
  asio::co_spawn(
      ex,
      [probe, pool, deadline]() -> asio::awaitable<void> {
        probe->result.postgres = co_await PostgresWritable(pool, deadline);
        probe->Done();
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [probe, rdb]() -> asio::awaitable<void> {
        probe->result.redis = co_await RedisMaster(rdb);
        probe->Done();
      },
      asio::detached);
  boost::system::error_code ec;
  co_await probe->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Copied out here, so a late answer changes only the probe and not the result returned.
  Readiness out = probe->result;
  // Whatever has not answered by now counts as down, even if it answers later.
  if (probe->pending > 0) {
    // A later Done counts down from -1 and so never reaches zero, leaving the timer alone.
    probe->pending = -1;
  }
  co_return out;
}

http::Handler Readyz(std::shared_ptr<postgres::Pool> pool, std::shared_ptr<redis::Client> rdb,
                     bool details) {
  // One state per call of Readyz: two routes built by separate calls cache and check
  // independently.
  auto shared = std::make_shared<Shared>();
  shared->pool = std::move(pool);
  shared->rdb = std::move(rdb);
  return [shared, details](http::Request&, http::Response& res) -> asio::awaitable<void> {
    Readiness r = co_await Current(shared);
    JSONReply reply;
    if (details) reply.String("postgres", r.postgres).String("redis", r.redis);
    reply.String("status", r.ready() ? "ready" : "unavailable").Write(res, r.ready() ? 200 : 503);
  };
}

}  // namespace server
