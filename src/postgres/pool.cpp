#include "postgres/pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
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
// How long Close waits for the loops to close their idle connections.
constexpr std::chrono::seconds kCloseWait{1};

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
metrics::Family connect_failures_total(
    Kind::kCounter, "tarnhold_postgres_connect_failures_total",
    "Connection attempts that failed (refused, timed out, rejected), by the hosts tried.",
    {{"host", {}, 8}});

// The label of the hosts a connection string names ("db1:5432,db2:5432").
std::string HostsOf(const ConnParams& p) {
  std::string host, port;
  for (size_t i = 0; i < p.keywords.size(); ++i) {
    if (p.keywords[i] == "host" || (p.keywords[i] == "hostaddr" && host.empty()))
      host = p.values[i];
    if (p.keywords[i] == "port") port = p.values[i];
  }
  if (host.empty()) host = "localhost";
  return port.empty() ? host : host + " port " + port;
}

void CountFailure(const util::Error& e) {
  statement_errors.Inc();
  if (e.text().find(detail::kDeadlineExceeded) != std::string::npos) deadlines.Inc();
}

// A connection to the first server of the host list that takes one,
// starting from the one that did last time (preferred, updated), each with
// its own connect time-out. libpq walks a host list too, but its
// asynchronous connect gives a host that never answers no time-out, so one
// attempt would hang on it and the next start at the first host again.
asio::awaitable<util::Result<std::shared_ptr<Conn>>> OpenAny(asio::any_io_executor ex,
                                                             const ConnParams& params,
                                                             std::atomic<std::size_t>& preferred,
                                                             std::stop_token stop) {
  const std::size_t n = params.hosts.size();
  const std::size_t first = preferred.load(std::memory_order_relaxed) % n;
  util::Result<std::shared_ptr<Conn>> opened = util::Fail("connect: no host");
  for (std::size_t k = 0; k < n && (k == 0 || !stop.stop_requested()); ++k) {
    const std::size_t i = (first + k) % n;
    try {
      opened = co_await Conn::Open(ex, params, std::nullopt, stop, i);
    } catch (const std::exception& e) {
      opened = util::Fail(util::Error(std::string("connect: ") + e.what(), detail::kCodeConnect));
    }
    if (opened) {
      preferred.store(i, std::memory_order_relaxed);
      co_return opened;
    }
  }
  co_return opened;
}

// A caller queued for a connection. Only its partition's loop touches it.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  bool done = false;
  // On success: a connection, or null when the caller may open a new one.
  util::Result<std::shared_ptr<Conn>> result;
  asio::steady_timer timer;  // runs to the deadline; cancelled when served
};

// A statement queued to share a round trip (QueryOptions::coalesce). Only
// its partition's loop touches it.
struct Queued {
  explicit Queued(const asio::any_io_executor& ex) : timer(ex) {}
  std::string_view sql;
  Params params;
  Deadline deadline;
  bool done = false;
  util::Result<ResultPtr> result;
  asio::steady_timer timer;  // cancelled when the result is in
};

// The loop's own executor behind the calling coroutine's. A caller's executor
// may wrap the loop's with state of its own (the HTTP server's carries the
// connection's request id); a pooled connection outlives its caller and
// serves others, so its socket, its timers and its background work must not
// hold on to one caller's state.
// Every loop of the process is an io_context.
asio::io_context& LoopOf(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

}  // namespace

namespace detail {

// The connections of one event loop: opened on it, driven by it, and handed
// out to its callers without locks. Its idle list and queue are only touched
// from its own loop; other loops read the counters to decide where to steal
// from or where to send a released connection, and act through posts.
struct Partition {
  explicit Partition(asio::io_context& c) : ctx(&c), ex(c.get_executor()) {}
  bool OnLoop() const { return ctx->get_executor().running_in_this_thread(); }

  asio::io_context* const ctx;
  const asio::any_io_executor ex;
  std::vector<std::shared_ptr<Conn>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;  // first come, first served
  // Statements waiting to share a round trip, oldest first, and how many
  // collectors take them off (at most kMaxTrips).
  std::deque<std::shared_ptr<Queued>> queued;
  int collectors = 0;
  std::atomic<int> idle_count{0};
  std::atomic<int> waiting{0};
  std::atomic<bool> closed_here{false};  // Close has emptied it on its loop
};

// The shared state of the pool; connections and queued callers refer to it,
// so it outlives the Pool object while work is in flight.
//
// Slots (connections open or being opened) are counted globally; everything
// else lives in the partitions. A caller takes, in this order: an idle
// connection of its own loop, a free slot (opening the connection on its own
// loop), an idle connection of another loop (moved over once, then kept),
// and otherwise queues on its own loop. A released connection serves its own
// loop's queue first, then a loop with callers queued, and otherwise waits
// idle. Queueing and releasing each publish their counter before checking
// the other side's (sequentially consistent), so a caller never stays queued
// while a connection lies idle or a slot is free.
struct Core : std::enable_shared_from_this<Core> {
  static constexpr int kMaxLoops = 64;

  Core(ConnParams p, PoolOptions o)
      : params(std::move(p)),
        opts(o),
        host_label(connect_failures_total.Value(0, HostsOf(params))) {}
  ~Core() {
    // A partition that Close could not empty on its loop (the loop had
    // stopped) may hold connections registered with a loop that is gone:
    // leave it rather than touch that loop (the process is ending).
    for (auto& p : owned) {
      if (!p->closed_here.load()) (void)p.release();
    }
  }

  Deadline DeadlineOf(const QueryOptions& q) const {
    if (q.deadline) return q.deadline;
    if (opts.timeout.count() > 0) return SteadyClock::now() + opts.timeout;
    return std::nullopt;
  }

  // The partition of the calling loop, created on its first use.
  util::Result<Partition*> Local(asio::io_context& ctx);

  // Connection attempts: refused while the back-off after failures lasts.
  std::optional<util::Error> ConnectBlocked();
  // started: when the failed attempt began. Attempts are spaced by the
  // back-off from start to start: one that took its whole connect time-out
  // (a server that does not answer) is followed at once, so that an attempt
  // is under way whenever the server comes back.
  void ConnectFailed(const util::Error& why, SteadyClock::time_point started);
  void ConnectSucceeded();

  // Run on p's loop. A connection for the caller, or null when the caller
  // holds a free slot and must have a connection opened with it (Open).
  asio::awaitable<util::Result<std::shared_ptr<Conn>>> Acquire(Partition& p, Deadline deadline);
  // Queues the caller on p until a connection or a free slot comes its way,
  // or its deadline passes. opening: the caller has just started an attempt
  // for the connection it waits for, so it takes no further free slot.
  asio::awaitable<util::Result<std::shared_ptr<Conn>>> Wait(Partition& p, Deadline deadline,
                                                            bool opening = false);
  // Opens a connection with a slot already taken, on p's loop, in the
  // background: the attempt runs to the connect time-out whatever becomes of
  // the caller that started it, and its connection goes to whoever is first
  // in line then (or waits idle). A failed attempt passes the slot on.
  void Open(Partition& p);
  // Gives a connection of p back (or drops it when it is no longer fit for
  // use). Any thread: the work moves to p's loop.
  void Release(Partition& p, std::shared_ptr<Conn> conn);
  // Gives back a slot whose connection could not be opened (on p's loop).
  void FreeSlot(Partition& p);
  void Close();

  // On p's loop.
  void Offer(Partition& p, std::shared_ptr<Conn> conn);
  void Deliver(Partition& p, std::shared_ptr<Conn> conn);
  void Steal(Partition& from, Partition& to);
  void Kick(Partition& p);
  void CloseLocal(Partition& p);
  bool GrantLocal(Partition& p, util::Result<std::shared_ptr<Conn>> result);

  bool TakeSlot();
  // The server at index host of the host list stopped answering: if the
  // next attempt would start there, it starts at the one after.
  void PassOver(std::size_t host) {
    std::size_t h = host;
    preferred_host.compare_exchange_strong(h, (host + 1) % params.hosts.size());
  }
  // Fit for reuse, and on the server of the host list that took the latest
  // connection: once a failover moved the pool to another server, the
  // connections to the old one are dropped as they come back, not reused.
  bool Current(const Conn& conn) const {
    return conn.Reusable(SteadyClock::now()) &&
           conn.host() == preferred_host.load(std::memory_order_relaxed);
  }
  // Another partition with callers queued (or with idle connections), if any.
  Partition* Waiting(const Partition& not_this);
  Partition* Idle(const Partition& not_this);

  template <class F>
  void Post(Partition& p, F f) {
    asio::post(p.ex, [self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
  }

  const ConnParams params;
  const PoolOptions opts;
  const std::size_t host_label;  // of connect_failures_total
  const std::shared_ptr<detail::CancelBudget> cancels =
      std::make_shared<detail::CancelBudget>(Pool::kMaxConns);
  std::atomic<bool> closed{false};
  std::stop_source closing;  // aborts the attempts in flight
  // The server of the host list that took the last connection; the next
  // attempt starts there.
  std::atomic<std::size_t> preferred_host{0};
  std::atomic<int> open{0};  // connections open or being opened

  std::array<std::atomic<Partition*>, kMaxLoops> parts{};
  std::atomic<int> part_count{0};
  std::atomic<unsigned> rotor{0};  // spreads hand-overs across partitions

  std::mutex mu;  // guards the fields below and adding partitions
  std::vector<std::unique_ptr<Partition>> owned;
  int connect_failures = 0;
  SteadyClock::time_point next_connect{};
  util::Error last_connect_error;
};

util::Result<Partition*> Core::Local(asio::io_context& ctx) {
  const int n = part_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    Partition* p = parts[i].load(std::memory_order_acquire);
    if (p->ctx == &ctx) return p;
  }
  std::lock_guard lock(mu);
  const int m = part_count.load(std::memory_order_relaxed);
  for (int i = n; i < m; ++i) {
    Partition* p = parts[i].load(std::memory_order_relaxed);
    if (p->ctx == &ctx) return p;
  }
  if (m == kMaxLoops) return util::Fail("too many event loops");
  owned.push_back(std::make_unique<Partition>(ctx));
  parts[m].store(owned.back().get(), std::memory_order_release);
  part_count.store(m + 1, std::memory_order_release);
  return owned.back().get();
}

bool Core::TakeSlot() {
  int n = open.load();
  while (n < Pool::kMaxConns) {
    if (open.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

Partition* Core::Waiting(const Partition& not_this) {
  const int n = part_count.load(std::memory_order_acquire);
  const unsigned start = rotor.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    Partition* q = parts[(start + i) % n].load(std::memory_order_acquire);
    if (q != &not_this && q->waiting.load() > 0) return q;
  }
  return nullptr;
}

Partition* Core::Idle(const Partition& not_this) {
  const int n = part_count.load(std::memory_order_acquire);
  const unsigned start = rotor.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    Partition* q = parts[(start + i) % n].load(std::memory_order_acquire);
    if (q != &not_this && q->idle_count.load() > 0) return q;
  }
  return nullptr;
}

bool Core::GrantLocal(Partition& p, util::Result<std::shared_ptr<Conn>> result) {
  if (p.waiters.empty()) return false;
  auto w = std::move(p.waiters.front());
  p.waiters.pop_front();
  p.waiting.fetch_sub(1);
  w->done = true;
  w->result = std::move(result);
  w->timer.cancel();
  return true;
}

asio::awaitable<util::Result<std::shared_ptr<Conn>>> Core::Acquire(Partition& p,
                                                                   Deadline deadline) {
  if (closed.load()) co_return util::Fail(kPoolClosed);
  if (!p.idle.empty()) {
    auto conn = std::move(p.idle.back());
    p.idle.pop_back();
    p.idle_count.fetch_sub(1);
    if (Current(*conn) && conn->StillUsable()) co_return conn;
    // Dead, too old or on a server the pool has moved away from: its slot is
    // now the caller's, to open a fresh one.
    co_return std::shared_ptr<Conn>();
  }
  if (TakeSlot()) co_return std::shared_ptr<Conn>();
  co_return co_await Wait(p, deadline);
}

asio::awaitable<util::Result<std::shared_ptr<Conn>>> Core::Wait(Partition& p, Deadline deadline,
                                                                bool opening) {
  if (closed.load()) co_return util::Fail(kPoolClosed);
  // Queue here, then look again: a connection released elsewhere meanwhile
  // either saw this queue or is visible now.
  auto waiter = std::make_shared<Waiter>(p.ex);
  p.waiters.push_back(waiter);
  p.waiting.fetch_add(1);
  if (!opening) waits.Inc();  // a caller waiting for its own attempt is not held up by others
  const auto queued = SteadyClock::now();
  if (!opening && TakeSlot()) {
    GrantLocal(p, std::shared_ptr<Conn>());
  } else if (Partition* q = Idle(p)) {
    Post(*q, [&p, q](Core& c) { c.Steal(*q, p); });
  }

  waiter->timer.expires_at(deadline ? *deadline : SteadyClock::time_point::max());
  while (!waiter->done) {
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !waiter->done) {  // the deadline passed
      std::erase(p.waiters, waiter);
      p.waiting.fetch_sub(1);
      waiter->done = true;
      waiter->result = util::Fail(detail::DeadlineError());
    }
  }
  if (!opening) wait_time.Observe({}, SteadyClock::now() - queued);
  co_return std::move(waiter->result);
}

void Core::Release(Partition& p, std::shared_ptr<Conn> conn) {
  if (p.OnLoop()) {
    Offer(p, std::move(conn));
  } else {
    Post(p, [&p, conn = std::move(conn)](Core& c) mutable { c.Offer(p, std::move(conn)); });
  }
}

void Core::Offer(Partition& p, std::shared_ptr<Conn> conn) {
  if (closed.load()) {
    open.fetch_sub(1);
    return;
  }
  if (!Current(*conn)) {
    conn.reset();  // closes the connection
    FreeSlot(p);
    return;
  }
  if (GrantLocal(p, conn)) return;
  if (Partition* q = Waiting(p)) {
    Post(*q, [q, conn = std::move(conn)](Core& c) mutable { c.Deliver(*q, std::move(conn)); });
    return;
  }
  p.idle.push_back(std::move(conn));
  p.idle_count.fetch_add(1);
  // A caller that queued elsewhere before the count above was published.
  if (Partition* q = Waiting(p); q != nullptr && !p.idle.empty()) {
    auto back = std::move(p.idle.back());
    p.idle.pop_back();
    p.idle_count.fetch_sub(1);
    Post(*q, [q, back = std::move(back)](Core& c) mutable { c.Deliver(*q, std::move(back)); });
  }
}

void Core::Deliver(Partition& p, std::shared_ptr<Conn> conn) {
  if (closed.load()) {
    open.fetch_sub(1);
    return;
  }
  if (!conn->Rebind(p.ex)) {
    conn.reset();
    FreeSlot(p);
    return;
  }
  Offer(p, std::move(conn));
}

void Core::Steal(Partition& from, Partition& to) {
  if (closed.load() || from.idle.empty() || to.waiting.load() == 0) return;
  auto conn = std::move(from.idle.back());
  from.idle.pop_back();
  from.idle_count.fetch_sub(1);
  if (!Current(*conn) || !conn->StillUsable()) {
    conn.reset();
    FreeSlot(from);  // serves this loop's queue or the thief's
    return;
  }
  Post(to, [&to, conn = std::move(conn)](Core& c) mutable { c.Deliver(to, std::move(conn)); });
}

void Core::FreeSlot(Partition& p) {
  if (closed.load()) {
    open.fetch_sub(1);
    return;
  }
  // The slot passes to the first caller in line, who opens a fresh connection.
  if (GrantLocal(p, std::shared_ptr<Conn>())) return;
  open.fetch_sub(1);
  if (Partition* q = Waiting(p)) Post(*q, [q](Core& c) { c.Kick(*q); });
}

void Core::Open(Partition& p) {
  asio::co_spawn(
      p.ex,
      [self = shared_from_this(), &p]() -> asio::awaitable<void> {
        const auto started = SteadyClock::now();
        auto opened =
            co_await OpenAny(p.ex, self->params, self->preferred_host, self->closing.get_token());
        if (!opened) {
          if (!self->closed.load()) self->ConnectFailed(opened.error(), started);
          self->FreeSlot(p);
          co_return;
        }
        self->ConnectSucceeded();
        self->Offer(p, std::move(*opened));
      },
      asio::detached);
}

void Core::Kick(Partition& p) {
  if (!closed.load() && !p.waiters.empty() && TakeSlot()) GrantLocal(p, std::shared_ptr<Conn>());
}

std::optional<util::Error> Core::ConnectBlocked() {
  std::lock_guard lock(mu);
  if (connect_failures == 0 || SteadyClock::now() >= next_connect) return std::nullopt;
  return last_connect_error;
}

void Core::ConnectFailed(const util::Error& why, SteadyClock::time_point started) {
  connect_failures_total.Add({host_label});
  std::lock_guard lock(mu);
  ++connect_failures;
  next_connect = started + util::Backoff(connect_failures, kBackoffFirst, kBackoffCap);
  last_connect_error = why;
}

void Core::ConnectSucceeded() {
  std::lock_guard lock(mu);
  connect_failures = 0;
}

void Core::CloseLocal(Partition& p) {
  open.fetch_sub(static_cast<int>(p.idle.size()));
  p.idle_count.store(0);
  p.idle.clear();
  while (GrantLocal(p, util::Fail(kPoolClosed))) {
  }
  p.closed_here.store(true);
}

void Core::Close() {
  if (closed.exchange(true)) return;
  closing.request_stop();
  cancels->Close();
  // Each loop empties its own partition. The loops are normally still
  // running; the wait is bounded for those that are not.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    int left = 0;
  };
  auto pending = std::make_shared<Pending>();
  const int n = part_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    Partition* p = parts[i].load(std::memory_order_acquire);
    if (p->OnLoop()) {
      CloseLocal(*p);
      continue;
    }
    {
      std::lock_guard lock(pending->mu);
      ++pending->left;
    }
    Post(*p, [p, pending](Core& c) {
      c.CloseLocal(*p);
      std::lock_guard lock(pending->mu);
      if (--pending->left == 0) pending->cv.notify_all();
    });
  }
  std::unique_lock lock(pending->mu);
  pending->cv.wait_for(lock, kCloseWait, [&] { return pending->left == 0; });
}

}  // namespace detail

using detail::Core;
using detail::Partition;

struct Pool::Impl {
  std::shared_ptr<Core> core;
};

struct Tx::Impl {
  std::shared_ptr<Core> core;
  Partition* part = nullptr;
  std::shared_ptr<Conn> conn;
  Deadline deadline;
  bool done = false;
  // Why the transaction was lost midway (its deadline cut a statement off),
  // so that what follows fails as an outage too, not as a misuse.
  std::optional<util::Error> lost;
};

Tx::Tx(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tx::~Tx() {
  // Still inside the transaction: Reusable says no, so Release closes the
  // connection and the server rolls the work back.
  if (impl_->conn) impl_->core->Release(*impl_->part, std::move(impl_->conn));
}

namespace {

// A connection checked out for one caller, with the partition it returns to.
struct Lease {
  Partition* part = nullptr;
  std::shared_ptr<Conn> conn;
};

// Returns the connection to its partition, first winding down a statement cut
// off by its deadline in the background (the caller has its answer already).
void GiveBack(const std::shared_ptr<Core>& core, Lease lease) {
  if (!lease.conn->needs_drain()) {
    core->Release(*lease.part, std::move(lease.conn));
    return;
  }
  asio::co_spawn(
      lease.conn->executor(),
      [core, lease]() -> asio::awaitable<void> {
        try {
          co_await lease.conn->Drain(core->cancels);
        } catch (const std::exception&) {
        }
        // No answer even to a cancel: the next attempts start at the next
        // server of the host list rather than wait on this one first.
        if (lease.conn->broken()) core->PassOver(lease.conn->host());
        core->Release(*lease.part, lease.conn);
      },
      asio::detached);
}

// A connection for the calling coroutine: from its loop's partition, another
// loop's idle one, or freshly opened on the caller's loop. A caller that
// takes a free slot starts an attempt and then waits in line like everyone
// else: its deadline ends its wait, never the attempt, so that after a stall
// the connections being opened reach the pool even while every caller
// waiting for them gives up in turn.
asio::awaitable<util::Result<Lease>> Checkout(const std::shared_ptr<Core>& core,
                                              Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto part = core->Local(LoopOf(ex));
  if (!part) co_return std::unexpected(std::move(part.error()));
  Partition& p = **part;
  auto got = co_await core->Acquire(p, deadline);
  while (got && !*got) {
    // While the server keeps refusing, fail at once instead of piling up attempts.
    if (auto blocked = core->ConnectBlocked()) {
      core->FreeSlot(p);
      co_return util::Fail(*blocked);
    }
    core->Open(p);
    got = co_await core->Wait(p, deadline, /*opening=*/true);
  }
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return Lease{&p, std::move(*got)};
}

// Checks a connection out, runs fn(conn) on it and gives it back. Failures of
// the checkout count as deadlines where they are; fn counts its own.
template <class T, class F>
asio::awaitable<util::Result<T>> WithConn(std::shared_ptr<Core> core, Deadline deadline,
                                          std::string_view step, F fn) {
  try {
    auto lease = co_await Checkout(core, deadline);
    if (!lease) {
      if (lease.error().text().find(detail::kDeadlineExceeded) != std::string::npos) {
        deadlines.Inc();
      }
      co_return std::unexpected(std::move(lease.error()));
    }
    util::Result<T> r;
    try {
      r = co_await fn(*lease->conn);
    } catch (const std::exception& e) {
      r = util::Fail(std::string(step) + ": " + e.what());
    }
    if (!r) CountFailure(r.error());
    GiveBack(core, std::move(*lease));
    co_return r;
  } catch (const std::exception& e) {
    co_return util::Fail(std::string(step) + ": " + e.what());
  }
}

// Statements sent in one round trip at most; the rest wait for the next.
constexpr size_t kMaxShared = 32;
// Shared trips in flight per loop at most. Statements queued while they are
// all out wait and leave together with the next one: fewer, fuller trips cost
// the server less than one connection per statement, which is what starting
// a trip for whatever is queued would come to under load.
constexpr int kMaxTrips = 4;

void Answer(Queued& q, util::Result<ResultPtr> r) {
  q.done = true;
  q.result = std::move(r);
  q.timer.cancel();
}

template <class Range>
Deadline Earliest(const Range& items) {
  Deadline out;
  for (const auto& q : items) {
    if (q->deadline && (!out || *q->deadline < *out)) out = q->deadline;
  }
  return out;
}

// Sends the statements taken from the queue on one connection: alone as
// Query does, several pipelined. Each answers its own caller.
asio::awaitable<void> RunShared(std::shared_ptr<Core> core, Lease lease,
                                std::vector<std::shared_ptr<Queued>> batch) {
  std::vector<util::Result<ResultPtr>> results;
  try {
    if (batch.size() == 1) {
      results.push_back(
          co_await lease.conn->Execute(batch[0]->sql, batch[0]->params, batch[0]->deadline));
    } else {
      std::vector<Statement> statements;
      statements.reserve(batch.size());
      for (auto& q : batch) statements.push_back(Statement{q->sql, std::move(q->params)});
      results = co_await lease.conn->ExecuteBatch(statements, Earliest(batch));
    }
  } catch (const std::exception& e) {
    results.assign(batch.size(), util::Fail(std::string("query: ") + e.what()));
  }
  GiveBack(core, std::move(lease));
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!results[i]) CountFailure(results[i].error());
    Answer(*batch[i], std::move(results[i]));
  }
}

// The latest deadline of the queued statements (none if one has none): a
// collector waits for a connection as long as one of them still wants it.
template <class Range>
Deadline Latest(const Range& items) {
  Deadline out;
  for (const auto& q : items) {
    if (!q->deadline) return std::nullopt;
    if (!out || *q->deadline > *out) out = q->deadline;
  }
  return out;
}

// Runs on p's loop, after the handlers already queued there (co_spawn posts
// it), so that statements queued together share the trip. Waits for a
// connection as long as a queued statement may still use one (statements
// whose deadline passes meanwhile are answered by their own timer), takes
// everything queued by the time it has one, starts another collector for
// what is left while fewer than kMaxTrips run, and goes round again until
// nothing is queued.
asio::awaitable<void> Collect(std::shared_ptr<Core> core, Partition& p) {
  while (!p.queued.empty()) {
    util::Result<Lease> lease = util::Fail("no connection");
    try {
      lease = co_await Checkout(core, Latest(p.queued));
    } catch (const std::exception& e) {
      lease = util::Fail(std::string("query: ") + e.what());
    }
    if (!lease) {
      // A passed deadline fails the statements whose own deadline passed
      // (statements queued since then try again). Any other failure is
      // every statement's.
      const bool timed_out = lease.error().code() == detail::kCodeDeadline;
      const auto now = SteadyClock::now();
      std::deque<std::shared_ptr<Queued>> left;
      for (auto& q : p.queued) {
        if (timed_out && (!q->deadline || *q->deadline > now)) {
          left.push_back(std::move(q));
          continue;
        }
        if (timed_out) deadlines.Inc();
        Answer(*q, std::unexpected(lease.error()));
      }
      p.queued = std::move(left);
      continue;
    }
    std::vector<std::shared_ptr<Queued>> batch;
    const auto now = SteadyClock::now();
    while (!p.queued.empty() && batch.size() < kMaxShared) {
      auto q = std::move(p.queued.front());
      p.queued.pop_front();
      if (q->deadline && *q->deadline <= now) {
        // Its deadline must not cut the others short.
        CountFailure(detail::DeadlineError());
        Answer(*q, util::Fail(detail::DeadlineError()));
      } else {
        batch.push_back(std::move(q));
      }
    }
    if (!p.queued.empty() && p.collectors < kMaxTrips) {
      ++p.collectors;
      asio::co_spawn(p.ex, Collect(core, p), asio::detached);
    }
    if (batch.empty()) {
      GiveBack(core, std::move(*lease));
    } else {
      co_await RunShared(core, std::move(*lease), std::move(batch));
    }
  }
  --p.collectors;
}

// Query with QueryOptions::coalesce: queues the statement on the caller's
// loop and waits for its result.
asio::awaitable<util::Result<ResultPtr>> QueryShared(std::shared_ptr<Core> core,
                                                     std::string_view sql, Params params,
                                                     Deadline deadline) {
  auto part = core->Local(LoopOf(co_await asio::this_coro::executor));
  if (!part) co_return std::unexpected(std::move(part.error()));
  Partition& p = **part;
  auto q = std::make_shared<Queued>(p.ex);
  q->sql = sql;
  q->params = std::move(params);
  q->deadline = deadline;
  p.queued.push_back(q);
  if (p.collectors == 0) {
    ++p.collectors;
    asio::co_spawn(p.ex, Collect(core, p), asio::detached);
  }
  q->timer.expires_at(deadline ? *deadline : SteadyClock::time_point::max());
  while (!q->done) {
    boost::system::error_code ec;
    co_await q->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || q->done) continue;
    // The deadline passed. Still queued: answered here, at once, whatever
    // the collectors are waiting for. Already on its way: the trip's
    // deadline (never later than this one) answers it.
    if (auto it = std::find(p.queued.begin(), p.queued.end(), q); it != p.queued.end()) {
      p.queued.erase(it);
      CountFailure(detail::DeadlineError());
      co_return util::Fail(detail::DeadlineError());
    }
    q->timer.expires_at(SteadyClock::time_point::max());
  }
  co_return std::move(q->result);
}

}  // namespace

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Close(); }

void Pool::Close() { impl_->core->Close(); }

Pool::Stats Pool::stats() const {
  Core& c = *impl_->core;
  Stats s;
  s.open = c.open.load();
  const int n = c.part_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    const Partition* p = c.parts[i].load(std::memory_order_acquire);
    s.idle += p->idle_count.load();
    s.waiting += p->waiting.load();
  }
  std::lock_guard lock(c.mu);
  s.connect_failures = c.connect_failures;
  if (c.connect_failures > 0) {
    s.backoff = std::max(SteadyClock::duration::zero(), c.next_connect - SteadyClock::now());
  }
  return s;
}

util::Result<std::shared_ptr<Pool>> Pool::Open(std::string dsn, PoolOptions opts) {
  auto params = ParseDSN(dsn);
  if (!params) return std::unexpected(std::move(params.error()).Wrap("parse dsn"));
  auto core = std::make_shared<Core>(std::move(*params), opts);
  return std::shared_ptr<Pool>(new Pool(std::make_unique<Impl>(Impl{core})));
}

asio::awaitable<util::Result<std::shared_ptr<Pool>>> Pool::New(std::stop_token stop,
                                                               std::string dsn, PoolOptions opts) {
  auto opened = Open(std::move(dsn), opts);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<Pool> pool = std::move(*opened);
  auto& core = pool->impl_->core;

  // Open the first connection and ping it. It is not kept: the loop that runs
  // start-up need not be one that serves later, and a pooled connection must
  // stay on a loop that keeps running.
  try {
    util::Result<void> pinged;
    {
      auto& loop = LoopOf(co_await asio::this_coro::executor);
      auto conn = co_await OpenAny(loop.get_executor(), core->params, core->preferred_host, stop);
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
  if (tx.lost) co_return util::Fail(*tx.lost);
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
    tx.lost = util::Error(
        "transaction lost: " + (r ? std::string(detail::kDeadlineExceeded) : r.error().text()),
        r ? detail::kCodeDeadline : r.error().code());
    GiveBack(tx.core, Lease{tx.part, std::move(tx.conn)});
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
    auto lease = co_await Checkout(core, impl->deadline);
    if (!lease) co_return util::Fail(std::move(lease.error()).Wrap("begin"));
    impl->part = lease->part;
    impl->conn = std::move(lease->conn);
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
  if (impl_->conn) impl_->core->Release(*impl_->part, std::move(impl_->conn));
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
  if (opts.coalesce) {
    auto r = co_await QueryShared(core, sql, std::move(params), deadline);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Rows(std::move(*r));
  }
  auto r = co_await WithConn<ResultPtr>(
      core, deadline, "query", [&](Conn& conn) { return conn.Execute(sql, params, deadline); });
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Rows(std::move(*r));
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
  co_return co_await WithConn<void>(core, deadline, "ping",
                                    [&](Conn& conn) { return conn.Ping(deadline, {}); });
}

asio::awaitable<std::vector<util::Result<Rows>>> Pool::Batch(std::vector<Statement> statements,
                                                             QueryOptions opts) {
  std::vector<util::Result<Rows>> out;
  out.reserve(statements.size());
  if (opts.tx != nullptr) {
    for (const Statement& st : statements) {
      out.push_back(co_await Query(st.sql, st.params, opts));
    }
    co_return out;
  }
  auto core = impl_->core;
  const Deadline deadline = core->DeadlineOf(opts);
  using Results = std::vector<util::Result<ResultPtr>>;
  auto r = co_await WithConn<Results>(
      core, deadline, "batch", [&](Conn& conn) -> asio::awaitable<util::Result<Results>> {
        auto results = co_await conn.ExecuteBatch(statements, deadline);
        for (const auto& one : results) {
          if (!one) CountFailure(one.error());
        }
        co_return results;
      });
  for (size_t i = 0; i < statements.size(); ++i) {
    if (!r) {
      out.push_back(std::unexpected(r.error()));
    } else if (!(*r)[i]) {
      out.push_back(std::unexpected(std::move((*r)[i].error())));
    } else {
      out.push_back(Rows(std::move(*(*r)[i])));
    }
  }
  co_return out;
}

bool IsUnavailable(const util::Error& e) {
  const std::string& c = e.code();
  // Class 08: connection exceptions. 57014: cancelled (our deadline or the
  // server's statement_timeout). 57P01-57P03: the server is shutting down,
  // crashed or starting. 53300: too many connections. 25006: the server
  // takes no writes now (a standby, or one set read-only during a failover).
  return c.starts_with("08") || c == "57014" || c == "57P01" || c == "57P02" || c == "57P03" ||
         c == "53300" || c == detail::kCodeReadOnly;
}

}  // namespace postgres
