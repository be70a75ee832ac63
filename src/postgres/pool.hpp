// Asynchronous PostgreSQL connection pool over libpq, driven by Boost.Asio.
//
// Shared by every event loop of the process and safe for concurrent use. At most
// 10 server connections, each replaced after one hour; callers that find all of
// them busy wait in FIFO order. Statements are prepared on first use per
// connection. Results come back in binary format and are decoded by Row.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace postgres {

// One positional parameter ($1, $2, ...). Text-format values are sent with
// an unspecified type so the server infers it from the statement; Bytes is a
// binary bytea value.
class Param {
 public:
  static Param Null();
  static Param Text(std::string s);
  static Param Bytes(std::string raw);
  static Param Int(std::int64_t v);
  static Param Bool(bool v);
  static Param Time(util::Time t);  // binary timestamptz, microsecond precision
  static Param TextArray(const std::vector<std::string>& items);  // text[]

  bool is_null() const { return !value_; }
  const std::optional<std::string>& value() const { return value_; }
  bool binary() const { return binary_; }
  std::uint32_t type_oid() const { return oid_; }

 private:
  std::optional<std::string> value_;
  bool binary_ = false;
  std::uint32_t oid_ = 0;
};

using Params = std::vector<Param>;

// One result row. Accessors convert the binary value of the column according to
// its type (int2/int4/int8, bool, bytea, text/varchar, timestamptz, text[], uuid).
// A conversion that does not fit the column's type, or NULL where a value is
// required, yields an error ("scan: ...").
class Row {
 public:
  bool IsNull(int col) const;
  util::Result<std::int64_t> Int(int col) const;
  util::Result<bool> Bool(int col) const;
  util::Result<std::string> Text(int col) const;   // text, varchar; uuid as its 36-char form
  util::Result<std::string> Bytes(int col) const;  // bytea; uuid as its 16 bytes
  util::Result<util::Time> Time(int col) const;    // timestamptz
  util::Result<std::vector<std::string>> TextArray(int col) const;  // text[] (NULL -> empty)
  // Nullable forms: nullopt for NULL.
  util::Result<std::optional<std::string>> OptText(int col) const;
  util::Result<std::optional<std::int64_t>> OptInt(int col) const;
  util::Result<std::optional<util::Time>> OptTime(int col) const;

  int size() const;

 private:
  friend class Rows;
  Row(std::shared_ptr<const void> result, int row);
  std::shared_ptr<const void> result_;  // the PGresult, kept alive by Rows
  int row_ = 0;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const void> result);  // internal: wraps a PGresult
  int size() const;
  bool empty() const { return size() == 0; }
  Row operator[](int i) const;
  // Number of rows that INSERT/UPDATE/DELETE touched (from the command tag).
  std::int64_t affected() const;

 private:
  std::shared_ptr<const void> result_;
};

class Tx;

// Per-call options. A deadline cancels the running statement on the server
// (PQcancel) and leaves the pool healthy; the call then fails with an error
// whose text contains "deadline exceeded". With tx set the statement runs in
// that transaction (on its connection, under its deadline) instead.
struct QueryOptions {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  Tx* tx = nullptr;
  // The statement may share one round trip with statements that other
  // callers on the same event loop queued meanwhile: they are pipelined on
  // one connection, each with its own implicit transaction, result and
  // error, as Batch does. At most four such trips per loop are out at once;
  // statements queued meanwhile go out together with the next. Under load
  // this saves most of the per-trip cost on both ends. Meant for short reads
  // on hot paths: a statement that waits (on a lock, say) holds up the ones
  // sent after it. Ignored with tx.
  bool coalesce = false;
};

// One statement of a Pool::Batch. The text must outlive the call.
struct Statement {
  std::string_view sql;
  Params params;
};

struct PoolOptions {
  // Deadline of every call that brings none of its own, counted from the call:
  // it covers the wait for a connection, connecting and the statement. Zero
  // leaves such calls without a deadline.
  std::chrono::milliseconds timeout{0};
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr int kMaxConns = 10;
  static constexpr std::chrono::hours kMaxConnLifetime{1};

  // Parses the connection string (URL or key=value form, libpq's parser), caps
  // the pool at kMaxConns whatever the string says, opens the first connection
  // and pings it. Errors: "parse dsn: ...", "connect: ...", "ping: ...". The stop
  // token (the run's cancellation) aborts the start-up with an error.
  //
  // A connection's socket is driven by one event loop at a time: the loop of
  // the coroutine that uses it (an idle connection handed to a caller on
  // another loop moves there, which costs less than hopping between threads
  // for every statement). A statement cut off by its deadline is wound down in
  // the background on its loop, so loops that use the pool must keep running
  // until Close, and the pool must be closed before they are destroyed. The
  // start-up connection is closed after the ping, so New may run on a loop
  // that stops afterwards.
  static boost::asio::awaitable<util::Result<std::shared_ptr<Pool>>> New(std::stop_token stop,
                                                                         std::string dsn,
                                                                         PoolOptions opts = {});
  // The same pool without connecting: for a process that serves whatever it
  // can while the server is unreachable. Errors: "parse dsn: ...".
  static util::Result<std::shared_ptr<Pool>> Open(std::string dsn, PoolOptions opts = {});

  // Runs one parameterised statement; server errors carry their SQLSTATE in
  // Error::code() and the server's message in the text.
  boost::asio::awaitable<util::Result<Rows>> Query(std::string_view sql, Params params = {},
                                                   QueryOptions opts = {});
  // Same as Query, returning only the number of rows touched.
  boost::asio::awaitable<util::Result<std::int64_t>> Exec(std::string_view sql, Params params = {},
                                                          QueryOptions opts = {});
  boost::asio::awaitable<util::Result<void>> Ping(QueryOptions opts = {});

  // Runs the statements on one connection in a single round trip. Each keeps
  // its own implicit transaction, result and error exactly as if run by Query
  // one after the other, except that a failing statement does not stop the
  // ones after it (they were sent already). One result per statement, in
  // order. The deadline covers the whole batch: statements still running
  // when it passes fail with "deadline exceeded" (they may still complete on
  // the server). With opts.tx the statements run one by one in that
  // transaction instead.
  boost::asio::awaitable<std::vector<util::Result<Rows>>> Batch(std::vector<Statement> statements,
                                                                QueryOptions opts = {});

  // Starts a transaction on a connection of its own (opts.deadline, or the
  // pool's timeout, bounds the whole transaction). Statements join it through
  // QueryOptions::tx; it must stay on the calling coroutine's loop. Errors:
  // "begin: ...".
  boost::asio::awaitable<util::Result<std::unique_ptr<Tx>>> Begin(QueryOptions opts = {});

  // Closes every connection; later calls fail with "pool closed". Idempotent.
  void Close();

  // A snapshot for monitoring: connections open (or being opened), of which
  // idle in the pool, and callers queued for one; connection attempts that
  // failed in a row (new attempts are spaced out while this is above zero).
  struct Stats {
    int open = 0;
    int idle = 0;
    int waiting = 0;
    int connect_failures = 0;
    // How long new attempts are still held back after the last failure.
    std::chrono::steady_clock::duration backoff{};
  };
  Stats stats() const;

  ~Pool();

  struct Impl;

 private:
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A transaction started by Pool::Begin. Nothing is kept unless Commit
// succeeds: a Tx dropped without it rolls back (its connection is closed, and
// the server discards the work). After a failed statement only Commit or the
// drop is useful (the server refuses everything else in the transaction).
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Errors: "commit: ...".
  boost::asio::awaitable<util::Result<void>> Commit();

  struct Impl;
  explicit Tx(std::unique_ptr<Impl> impl);

 private:
  friend class Pool;
  std::unique_ptr<Impl> impl_;
};

// SQLSTATE of a unique violation.
inline constexpr std::string_view kUniqueViolation = "23505";

// True when the error says the database could not be reached, did not answer
// in time (deadline passed, connection refused or lost, server shutting down)
// or takes no writes now (SQLSTATE 25006: a standby, or a server set
// read-only; such a connection is dropped, not reused) rather than that it
// refused the statement. Callers answer such failures as
// a temporary outage. Wrapping keeps the answer (it rests on Error::code()).
bool IsUnavailable(const util::Error& e);

}  // namespace postgres
