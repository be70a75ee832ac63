// One libpq connection driven by an Asio event loop (internal to the pool).
//
// The socket is driven by one loop at a time: the one it was opened on, or the
// one it was last moved to by Rebind. Every method except Rebind, Reusable and
// StillUsable must run on that loop, one operation at a time.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "postgres/dsn.hpp"
#include "postgres/pool.hpp"
#include "postgres/socket_watch.hpp"
#include "util/error.hpp"

namespace postgres::detail {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;
// A PGresult owned through a shared pointer (what Rows holds).
using ResultPtr = std::shared_ptr<const void>;

inline constexpr std::string_view kDeadlineExceeded = "deadline exceeded";

// Codes the pool gives its own failures (SQLSTATE values of the same meaning),
// so that IsUnavailable can tell an outage from a refused statement.
inline constexpr const char* kCodeDeadline = "57014";        // query_canceled
inline constexpr const char* kCodeConnect = "08001";         // unable to connect
inline constexpr const char* kCodeConnectionLost = "08006";  // connection_failure
inline constexpr const char* kCodeNoConnection = "08003";    // pool closed
// read_only_sql_transaction: the server takes no writes.
inline constexpr const char* kCodeReadOnly = "25006";

inline util::Error DeadlineError() {
  return util::Error(std::string(kDeadlineExceeded), kCodeDeadline);
}

// Cancel requests in flight for one pool. PQcancel blocks its thread until the
// server answers, which a stopped server never does; the count keeps such
// threads to one per pool slot however many deadlines pass meanwhile.
//
// A cancel thread may outlive the pool's loops (PQcancel to a frozen server
// never returns): it reports back through Post, which does nothing once the
// pool has closed, since the loops may be gone by then.
struct CancelBudget {
  explicit CancelBudget(int n) : limit(n) {}
  const int limit;
  std::atomic<int> in_flight{0};

  template <class F>
  void Post(const asio::any_io_executor& ex, F f) {
    std::lock_guard lock(mu);
    if (!closed) asio::post(ex, std::move(f));
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
  }

 private:
  std::mutex mu;
  bool closed = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Opens a connection to params.hosts[host] whose socket ex drives (the
  // calling coroutine's loop). The connect time-out, the deadline and the
  // stop token abort the attempt.
  static asio::awaitable<util::Result<std::shared_ptr<Conn>>> Open(asio::any_io_executor ex,
                                                                   const ConnParams& params,
                                                                   Deadline deadline,
                                                                   std::stop_token stop,
                                                                   std::size_t host = 0);

  Conn(asio::any_io_executor ex, std::chrono::milliseconds connect_timeout);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement (prepared on first use) with binary results. Server
  // errors come back as errors carrying the SQLSTATE.
  asio::awaitable<util::Result<ResultPtr>> Execute(std::string_view sql, const Params& params,
                                                   Deadline deadline);
  // Runs the statements in pipeline mode, each followed by a sync point, and
  // returns one result per statement (see Pool::Batch).
  asio::awaitable<std::vector<util::Result<ResultPtr>>> ExecuteBatch(
      const std::vector<Statement>& statements, Deadline deadline);
  // Sends an empty statement and waits for the reply.
  asio::awaitable<util::Result<void>> Ping(Deadline deadline, std::stop_token stop);

  // After Execute ran past its deadline the statement may still run: this asks
  // the server to cancel it and reads what is left, so that the connection can
  // be reused. If that does not work out within a short grace, the connection
  // is marked unusable.
  // At most budget.limit cancel requests run at once; beyond that the
  // connection is given up without one.
  asio::awaitable<void> Drain(std::shared_ptr<CancelBudget> budget);

  // A statement was cut off by its deadline and its results are still due.
  bool needs_drain() const { return pending_; }
  // The connection failed (or Drain gave it up): it is closed, not reused.
  bool broken() const { return broken_; }
  // Healthy, idle, outside a transaction, younger than the pool's lifetime.
  bool Reusable(SteadyClock::time_point now) const;
  // Cheap check taken when the pool hands out an idle connection: has the
  // server closed it meanwhile (for example pg_terminate_backend)? Safe from
  // any thread while nobody else uses the connection.
  bool StillUsable();

  const asio::any_io_executor& executor() const { return ex_; }
  // The index of the server in the host list it is connected to.
  std::size_t host() const { return host_; }
  // Moves the idle connection to another loop (its socket and timer are
  // registered there from now on). Cheaper than hopping between threads for
  // every statement. Call from the new loop. False if the socket could not be
  // registered; the connection is then unusable.
  bool Rebind(const asio::any_io_executor& ex);

 private:
  enum class Interrupt { kNone, kDeadline, kConnectTimeout, kStop };

  asio::awaitable<util::Result<void>> Connect(const ConnParams& params, std::size_t host);
  // fresh: the first wait for the answer to what Flush just sent in full
  // (see SocketWatch::WaitFresh).
  asio::awaitable<util::Result<void>> WaitSocket(bool write, bool fresh = false);
  // Sends what libpq has queued; sent_at_once_ tells whether that took no wait.
  asio::awaitable<util::Result<void>> Flush();
  // Reads until the current command is complete. A server error is returned as
  // a result (status PGRES_FATAL_ERROR), not as an error. after_flush: called
  // right after Flush sent the command.
  asio::awaitable<util::Result<ResultPtr>> Collect(bool after_flush);
  asio::awaitable<util::Result<ResultPtr>> ExecuteInner(std::string_view sql, const Params& params);
  // Reads pipeline results until every outstanding sync point has come back,
  // handing each result (sync points included) to on_result; then leaves
  // pipeline mode.
  template <class F>
  asio::awaitable<util::Result<void>> CollectPipeline(bool after_flush, F on_result);
  // Queues one statement of a batch (prepare if needed, execute, sync point).
  // False if libpq refused to queue it.
  bool SendBatched(std::string_view sql, const Params& params, std::string& key, bool& prepared);

  // Starts an operation: forgets interrupts of earlier ones, arms the timer.
  void BeginOp(Deadline deadline, Interrupt reason);
  void EndOp();
  void InterruptWith(Interrupt reason);
  util::Error InterruptError() const;
  util::Error ConnectionError(std::string_view what);
  // The server's error for a statement; marks the connection unfit for reuse
  // when the server takes no writes.
  util::Error StatementError(const PGresult* r);
  void BuildParams(const Params& params);

  asio::any_io_executor ex_;
  std::optional<SocketWatch> socket_;
  std::optional<asio::steady_timer> timer_;
  std::chrono::milliseconds connect_timeout_;
  PGconn* pg_ = nullptr;
  SteadyClock::time_point created_;
  std::size_t host_ = 0;

  // Current operation, so that late timer callbacks are ignored (atomic: such a
  // callback may run on the loop the connection has left).
  std::atomic<std::uint64_t> op_{0};
  Interrupt interrupted_ = Interrupt::kNone;
  bool pending_ = false;  // results of an interrupted statement still due
  bool broken_ = false;
  bool sent_at_once_ = false;  // the last Flush sent everything without waiting
  int syncs_due_ = 0;          // sync points of a batch not yet read back

  // Prepared statements of this connection: (statement text, parameter types) -> name.
  std::unordered_map<std::string, std::string> statements_;
  std::uint64_t next_statement_ = 0;

  // Scratch space reused by every statement.
  std::string key_;
  std::string sql_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<Oid> types_;
};

}  // namespace postgres::detail
