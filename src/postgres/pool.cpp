#include "postgres/pool.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

#include "metrics/metrics.hpp"
#include "postgres/conn.hpp"
#include "postgres/dsn.hpp"
#include "util/backoff.hpp"

namespace postgres {

using detail::Conn;
using detail::Deadline;
using detail::ResultPtr;
using detail::SteadyClock;
namespace asio = boost::asio;

namespace {

const util::Error kPoolClosed("pool closed", detail::kCodeNoConnection);

// Spacing of connection attempts after failures (util::Backoff).
constexpr std::chrono::milliseconds kBackoffFirst{50};
constexpr std::chrono::milliseconds kBackoffCap{2000};

using Kind = metrics::Family::Kind;
metrics::Family waits(Kind::kCounter, "tarnhold_postgres_pool_waits_total",
                      "Callers that queued for a connection because all were busy.");
metrics::Histogram wait_time("tarnhold_postgres_pool_wait_seconds",
                             "Time queued callers waited for a connection.",
                             {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5});
metrics::Family statement_errors(Kind::kCounter, "tarnhold_postgres_statement_errors_total",
                                 "Statements and pings that failed, deadlines included.");
metrics::Family deadlines(Kind::kCounter, "tarnhold_postgres_deadlines_total",
                          "Statements and waits cut off by their deadline.");

void CountFailure(const util::Error& e) {
  statement_errors.Inc();
  if (e.text().find(detail::kDeadlineExceeded) != std::string::npos) deadlines.Inc();
}

// A caller queued for a connection. `done` and `result` are guarded by
// Core::mu; the timer belongs to the caller's loop, where the waker posts the
// wake-up so that the timer is only ever touched from that loop.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  bool done = false;
  // On success: a connection, or null when the caller may open a new one.
  util::Result<std::shared_ptr<Conn>> result;
  asio::steady_timer timer;
};

using Wakeups = std::vector<std::shared_ptr<Waiter>>;

// The loop's own executor behind the calling coroutine's. A caller's executor
// may wrap the loop's with state of its own (the HTTP server's carries the
// connection's request id); a pooled connection outlives its caller and
// serves others, so its socket, its timers and its background work must not
// hold on to one caller's state.
// Every loop of the process is an io_context.
asio::awaitable<asio::any_io_executor> LoopExecutor() {
  auto ex = co_await asio::this_coro::executor;
  auto& loop = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  co_return loop.get_executor();
}

void Wake(Wakeups& wakeups) {
  for (auto& w : wakeups) {
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
}

}  // namespace

namespace detail {

// The shared state of the pool; connections and queued callers refer to it,
// so it outlives the Pool object while work is in flight.
struct Core : std::enable_shared_from_this<Core> {
  Core(ConnParams p, PoolOptions o) : params(std::move(p)), opts(o) {}

  Deadline DeadlineOf(const QueryOptions& q) const {
    if (q.deadline) return q.deadline;
    if (opts.timeout.count() > 0) return SteadyClock::now() + opts.timeout;
    return std::nullopt;
  }

  // Connection attempts: refused while the back-off after failures lasts.
  std::optional<util::Error> ConnectBlocked();
  void ConnectFailed(const util::Error& why);
  void ConnectSucceeded();

  // A connection for the caller, or null when the caller holds a free slot and
  // must open the connection itself.
  asio::awaitable<util::Result<std::shared_ptr<Conn>>> Acquire(const asio::any_io_executor& ex,
                                                               Deadline deadline);
  struct Attempt {
    util::Result<std::shared_ptr<Conn>> got;  // a connection, or null for a slot
    std::shared_ptr<Waiter> waiter;           // set instead when queued
  };
  Attempt TryAcquire(const asio::any_io_executor& ex);
  void Expire(const std::shared_ptr<Waiter>& waiter);
  // The waiter's outcome once it has one.
  std::optional<util::Result<std::shared_ptr<Conn>>> TakeResult(Waiter& waiter);

  // Gives a connection back (or drops it when it is no longer fit for use).
  void Release(std::shared_ptr<Conn> conn);
  // Gives back a slot whose connection could not be opened.
  void ReleaseSlot();
  void Close();

  // Hands `result` to the first waiter, if any. Caller holds mu.
  bool GrantLocked(util::Result<std::shared_ptr<Conn>> result, Wakeups& wakeups);
  static void FinishLocked(const std::shared_ptr<Waiter>& w,
                           util::Result<std::shared_ptr<Conn>> result, Wakeups& wakeups);

  const ConnParams params;
  const PoolOptions opts;
  const std::shared_ptr<detail::CancelBudget> cancels =
      std::make_shared<detail::CancelBudget>(Pool::kMaxConns);
  std::mutex mu;
  int connect_failures = 0;
  SteadyClock::time_point next_connect{};
  util::Error last_connect_error;
  bool closed = false;
  int open = 0;  // connections open or being opened
  std::vector<std::shared_ptr<Conn>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

void Core::FinishLocked(const std::shared_ptr<Waiter>& w,
                        util::Result<std::shared_ptr<Conn>> result, Wakeups& wakeups) {
  w->done = true;
  w->result = std::move(result);
  wakeups.push_back(w);
}

bool Core::GrantLocked(util::Result<std::shared_ptr<Conn>> result, Wakeups& wakeups) {
  if (waiters.empty()) return false;
  auto w = std::move(waiters.front());
  waiters.pop_front();
  FinishLocked(w, std::move(result), wakeups);
  return true;
}

// Plain functions do the locking: coroutines never hold the mutex.
Core::Attempt Core::TryAcquire(const asio::any_io_executor& ex) {
  std::shared_ptr<Conn> candidate;
  {
    std::lock_guard lock(mu);
    if (closed) return {util::Fail(kPoolClosed), nullptr};
    if (idle.empty()) {
      if (open < Pool::kMaxConns) {
        ++open;
        return {std::shared_ptr<Conn>(), nullptr};
      }
      auto waiter = std::make_shared<Waiter>(ex);
      waiters.push_back(waiter);
      return {std::shared_ptr<Conn>(), std::move(waiter)};
    }
    // Prefer a connection driven by the caller's own loop: no hop between threads.
    auto it = idle.end() - 1;
    for (auto i = idle.rbegin(); i != idle.rend(); ++i) {
      if ((*i)->executor() == ex) {
        it = std::next(i).base();
        break;
      }
    }
    candidate = std::move(*it);
    idle.erase(it);
  }
  if (candidate->Reusable(SteadyClock::now()) && candidate->StillUsable()) {
    return {std::move(candidate), nullptr};
  }
  // Dead or too old: its slot is now the caller's, to open a fresh one.
  return {std::shared_ptr<Conn>(), nullptr};
}

void Core::Expire(const std::shared_ptr<Waiter>& waiter) {
  Wakeups wakeups;
  {
    std::lock_guard lock(mu);
    if (waiter->done) return;
    std::erase(waiters, waiter);
    FinishLocked(waiter, util::Fail(detail::DeadlineError()), wakeups);
  }
  Wake(wakeups);
}

std::optional<util::Result<std::shared_ptr<Conn>>> Core::TakeResult(Waiter& waiter) {
  std::lock_guard lock(mu);
  if (!waiter.done) return std::nullopt;
  return std::move(waiter.result);
}

asio::awaitable<util::Result<std::shared_ptr<Conn>>> Core::Acquire(const asio::any_io_executor& ex,
                                                                   Deadline deadline) {
  Attempt attempt = TryAcquire(ex);
  if (!attempt.waiter) co_return std::move(attempt.got);
  const std::shared_ptr<Waiter> waiter = std::move(attempt.waiter);
  waits.Inc();
  const auto queued = SteadyClock::now();

  // All connections busy: wait in line, until served or the deadline passes.
  // The waiter's timer runs to the deadline; a waker cancels it early. The
  // outcome is checked before every wait, so a wake-up that arrives before the
  // wait starts is not lost (the loop is single-threaded).
  waiter->timer.expires_at(deadline ? *deadline : SteadyClock::time_point::max());
  std::optional<util::Result<std::shared_ptr<Conn>>> out;
  while (!(out = TakeResult(*waiter))) {
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) Expire(waiter);  // the deadline passed (no effect if served meanwhile)
  }
  wait_time.Observe({}, SteadyClock::now() - queued);
  co_return std::move(*out);
}

void Core::Release(std::shared_ptr<Conn> conn) {
  const bool reusable = conn->Reusable(SteadyClock::now());
  Wakeups wakeups;
  std::shared_ptr<Conn> drop;
  {
    std::lock_guard lock(mu);
    if (closed) {
      --open;
      drop = std::move(conn);
    } else if (reusable) {
      if (!GrantLocked(conn, wakeups)) idle.push_back(std::move(conn));
    } else {
      drop = std::move(conn);
      // The slot passes to the first waiter, who opens a fresh connection.
      if (!GrantLocked(std::shared_ptr<Conn>(), wakeups)) --open;
    }
  }
  Wake(wakeups);
  drop.reset();  // closes the connection, outside the lock
}

void Core::ReleaseSlot() {
  Wakeups wakeups;
  {
    std::lock_guard lock(mu);
    if (closed || !GrantLocked(std::shared_ptr<Conn>(), wakeups)) --open;
  }
  Wake(wakeups);
}

std::optional<util::Error> Core::ConnectBlocked() {
  std::lock_guard lock(mu);
  if (connect_failures == 0 || SteadyClock::now() >= next_connect) return std::nullopt;
  return last_connect_error;
}

void Core::ConnectFailed(const util::Error& why) {
  std::lock_guard lock(mu);
  ++connect_failures;
  next_connect = SteadyClock::now() + util::Backoff(connect_failures, kBackoffFirst, kBackoffCap);
  last_connect_error = why;
}

void Core::ConnectSucceeded() {
  std::lock_guard lock(mu);
  connect_failures = 0;
}

void Core::Close() {
  Wakeups wakeups;
  std::vector<std::shared_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    open -= static_cast<int>(idle.size());
    drop.swap(idle);
    while (GrantLocked(util::Fail(kPoolClosed), wakeups)) {
    }
  }
  Wake(wakeups);
}

}  // namespace detail

using detail::Core;

struct Pool::Impl {
  std::shared_ptr<Core> core;
};

struct Tx::Impl {
  std::shared_ptr<Core> core;
  std::shared_ptr<Conn> conn;
  Deadline deadline;
  bool done = false;
};

Tx::Tx(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tx::~Tx() {
  // Still inside the transaction: Reusable says no, so Release closes the
  // connection and the server rolls the work back.
  if (impl_->conn) impl_->core->Release(std::move(impl_->conn));
}

namespace {

// Runs the statement, then returns the connection to the pool.
asio::awaitable<util::Result<ResultPtr>> RunOnConn(std::shared_ptr<Core> core,
                                                   std::shared_ptr<Conn> conn, std::string_view sql,
                                                   const Params& params, Deadline deadline) {
  util::Result<ResultPtr> r;
  try {
    r = co_await conn->Execute(sql, params, deadline);
  } catch (const std::exception& e) {
    r = util::Fail(std::string("query: ") + e.what());
  }
  if (!r) CountFailure(r.error());
  if (conn->needs_drain()) {
    // The caller gets its answer now; the connection rejoins the pool once the
    // server has cancelled the statement.
    asio::co_spawn(
        conn->executor(),
        [core, conn]() -> asio::awaitable<void> {
          try {
            co_await conn->Drain(core->cancels);
          } catch (const std::exception&) {
          }
          core->Release(conn);
        },
        asio::detached);
  } else {
    core->Release(std::move(conn));
  }
  co_return r;
}

asio::awaitable<util::Result<void>> PingOnConn(std::shared_ptr<Core> core,
                                               std::shared_ptr<Conn> conn, Deadline deadline) {
  util::Result<void> r;
  try {
    r = co_await conn->Ping(deadline, {});
  } catch (const std::exception& e) {
    r = util::Fail(std::string("ping: ") + e.what());
  }
  if (!r) CountFailure(r.error());
  core->Release(std::move(conn));
  co_return r;
}

// A connection for the calling coroutine: from the pool, or freshly opened on
// the caller's loop.
asio::awaitable<util::Result<std::shared_ptr<Conn>>> Checkout(const std::shared_ptr<Core>& core,
                                                              const asio::any_io_executor& ex,
                                                              Deadline deadline) {
  auto got = co_await core->Acquire(ex, deadline);
  if (!got || *got) co_return got;
  // While the server keeps refusing, fail at once instead of piling up attempts.
  if (auto blocked = core->ConnectBlocked()) {
    core->ReleaseSlot();
    co_return util::Fail(*blocked);
  }
  auto opened = co_await Conn::Open(ex, core->params, deadline, {});
  if (!opened) {
    // A caller's own deadline cutting the attempt short says nothing of the server.
    if (opened.error().code() != detail::kCodeDeadline) core->ConnectFailed(opened.error());
    core->ReleaseSlot();
  } else {
    core->ConnectSucceeded();
  }
  co_return opened;
}

}  // namespace

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Close(); }

void Pool::Close() { impl_->core->Close(); }

Pool::Stats Pool::stats() const {
  Core& c = *impl_->core;
  std::lock_guard lock(c.mu);
  return Stats{c.open, static_cast<int>(c.idle.size()), static_cast<int>(c.waiters.size()),
               c.connect_failures};
}

asio::awaitable<util::Result<std::shared_ptr<Pool>>> Pool::New(std::stop_token stop,
                                                               std::string dsn, PoolOptions opts) {
  auto params = ParseDSN(dsn);
  if (!params) co_return std::unexpected(std::move(params.error()).Wrap("parse dsn"));
  auto core = std::make_shared<Core>(std::move(*params), opts);
  std::shared_ptr<Pool> pool(new Pool(std::make_unique<Impl>(Impl{core})));

  // Open the first connection and ping it. It is not kept: the loop that runs
  // start-up need not be one that serves later, and a pooled connection must
  // stay on a loop that keeps running.
  try {
    util::Result<void> pinged;
    {
      auto conn = co_await Conn::Open(co_await LoopExecutor(), core->params, std::nullopt, stop);
      if (!conn) {
        pinged = std::unexpected(conn.error());
      } else {
        pinged = co_await (*conn)->Ping(std::nullopt, stop);
      }
    }
    if (!pinged) {
      pool->Close();
      co_return std::unexpected(std::move(pinged.error()).Wrap("ping"));
    }
  } catch (const std::exception& e) {
    pool->Close();
    co_return util::Fail(std::string("connect: ") + e.what());
  }
  co_return pool;
}

namespace {

// A statement inside a transaction, on the transaction's connection.
asio::awaitable<util::Result<ResultPtr>> RunInTx(Tx::Impl& tx, std::string_view sql,
                                                 const Params& params) {
  if (tx.done || !tx.conn) co_return util::Fail("transaction already finished");
  util::Result<ResultPtr> r;
  try {
    r = co_await tx.conn->Execute(sql, params, tx.deadline);
  } catch (const std::exception& e) {
    r = util::Fail(std::string("query: ") + e.what());
  }
  if (!r) CountFailure(r.error());
  if (tx.conn->needs_drain()) {
    // Cut off by the deadline: the transaction is lost; the connection is
    // wound down in the background and then dropped (it is still inside the
    // transaction).
    tx.done = true;
    asio::co_spawn(
        tx.conn->executor(),
        [core = tx.core, conn = std::move(tx.conn)]() -> asio::awaitable<void> {
          try {
            co_await conn->Drain(core->cancels);
          } catch (const std::exception&) {
          }
          core->Release(conn);
        },
        asio::detached);
  }
  co_return r;
}

}  // namespace

asio::awaitable<util::Result<std::unique_ptr<Tx>>> Pool::Begin(QueryOptions opts) {
  auto core = impl_->core;
  auto impl = std::make_unique<Tx::Impl>();
  impl->core = core;
  impl->deadline = core->DeadlineOf(opts);
  try {
    auto ex = co_await LoopExecutor();
    auto conn = co_await Checkout(core, ex, impl->deadline);
    if (!conn) co_return util::Fail(std::move(conn.error()).Wrap("begin"));
    if (!(*conn)->Rebind(ex)) {
      core->Release(std::move(*conn));
      co_return util::Fail("begin: cannot register connection socket");
    }
    impl->conn = std::move(*conn);
  } catch (const std::exception& e) {
    co_return util::Fail(std::string("begin: ") + e.what());
  }
  auto tx = std::make_unique<Tx>(std::move(impl));
  auto r = co_await RunInTx(*tx->impl_, "BEGIN", {});
  if (!r) co_return util::Fail(std::move(r.error()).Wrap("begin"));
  co_return tx;
}

asio::awaitable<util::Result<void>> Tx::Commit() {
  auto r = co_await RunInTx(*impl_, "COMMIT", {});
  impl_->done = true;
  if (!r) co_return util::Fail(std::move(r.error()).Wrap("commit"));
  if (impl_->conn) impl_->core->Release(std::move(impl_->conn));
  // COMMIT of a transaction that failed earlier answers ROLLBACK, not an error.
  const auto* res = static_cast<const PGresult*>(r->get());
  if (std::string_view(PQcmdStatus(const_cast<PGresult*>(res))) != "COMMIT") {
    co_return util::Fail("commit: transaction rolled back");
  }
  co_return util::Result<void>{};
}

asio::awaitable<util::Result<Rows>> Pool::Query(std::string_view sql, Params params,
                                                QueryOptions opts) {
  if (opts.tx != nullptr) {
    auto r = co_await RunInTx(*opts.tx->impl_, sql, params);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Rows(std::move(*r));
  }
  auto core = impl_->core;
  const Deadline deadline = core->DeadlineOf(opts);
  try {
    auto ex = co_await LoopExecutor();
    auto conn = co_await Checkout(core, ex, deadline);
    if (!conn) {
      if (conn.error().text().find(detail::kDeadlineExceeded) != std::string::npos) deadlines.Inc();
      co_return std::unexpected(std::move(conn.error()));
    }
    // The connection moves to this loop rather than the statement to its loop.
    if (!(*conn)->Rebind(ex)) {
      core->Release(std::move(*conn));
      co_return util::Fail("query: cannot register connection socket");
    }
    auto r = co_await RunOnConn(core, std::move(*conn), sql, params, deadline);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Rows(std::move(*r));
  } catch (const std::exception& e) {
    co_return util::Fail(std::string("query: ") + e.what());
  }
}

asio::awaitable<util::Result<std::int64_t>> Pool::Exec(std::string_view sql, Params params,
                                                       QueryOptions opts) {
  auto rows = co_await Query(sql, std::move(params), opts);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return rows->affected();
}

asio::awaitable<util::Result<void>> Pool::Ping(QueryOptions opts) {
  auto core = impl_->core;
  const Deadline deadline = core->DeadlineOf(opts);
  try {
    auto ex = co_await LoopExecutor();
    auto conn = co_await Checkout(core, ex, deadline);
    if (!conn) {
      if (conn.error().text().find(detail::kDeadlineExceeded) != std::string::npos) deadlines.Inc();
      co_return std::unexpected(std::move(conn.error()));
    }
    if (!(*conn)->Rebind(ex)) {
      core->Release(std::move(*conn));
      co_return util::Fail("ping: cannot register connection socket");
    }
    co_return co_await PingOnConn(core, std::move(*conn), deadline);
  } catch (const std::exception& e) {
    co_return util::Fail(std::string("ping: ") + e.what());
  }
}

bool IsUnavailable(const util::Error& e) {
  const std::string& c = e.code();
  // Class 08: connection exceptions. 57014: cancelled (our deadline or the
  // server's statement_timeout). 57P01-57P03: the server is shutting down,
  // crashed or starting. 53300: too many connections.
  return c.starts_with("08") || c == "57014" || c == "57P01" || c == "57P02" || c == "57P03" ||
         c == "53300";
}

}  // namespace postgres
