#include "postgres/conn.hpp"

#include <poll.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace postgres::detail {
namespace {

// Prepared statements kept per connection; statements beyond this run unnamed.
constexpr size_t kMaxStatements = 512;
// How long a cancelled statement may take to wind down before its connection
// is given up. A server that answers cancels it within milliseconds; one that
// does not answer (a frozen or dead host) holds a pool slot meanwhile.
constexpr std::chrono::seconds kDrainGrace{1};

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  // libpq's messages may span lines ("...failed: Connection refused\n\tIs the server
  // running..."); errors are one line.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      out += ' ';
      while (i + 1 < s.size() && (s[i + 1] == '\t' || s[i + 1] == ' ')) ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

ResultPtr Own(PGresult* r) {
  return ResultPtr(r, [](const void* p) { PQclear(static_cast<PGresult*>(const_cast<void*>(p))); });
}

const PGresult* Raw(const ResultPtr& r) { return static_cast<const PGresult*>(r.get()); }

// "ERROR: duplicate key value violates unique constraint "users_email_key" (SQLSTATE 23505)"
util::Error ServerError(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string text;
  if (primary != nullptr) {
    text = std::string(severity != nullptr ? severity : "ERROR") + ": " + primary;
    if (state != nullptr) text += std::string(" (SQLSTATE ") + state + ")";
  } else {
    text = Trim(PQresultErrorMessage(r));
    if (text.empty()) text = "unknown server error";
  }
  return util::Error(std::move(text), state != nullptr ? state : "");
}

void IgnoreNotice(void*, const PGresult*) {}

// Runs fn on a short-lived thread and hands its result back to the loop that
// ex drives (the connection's), for libpq calls that block (name lookup in
// PQconnectStartParams). The thread only posts to that loop's own executor:
// nothing of the calling coroutine's executor leaves the loop's thread.
template <class R, class F>
asio::awaitable<R> OffLoop(const asio::any_io_executor& ex, F fn) {
  struct Done {
    explicit Done(const asio::any_io_executor& ex) : timer(ex, SteadyClock::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<R> result;
  };
  auto done = std::make_shared<Done>(ex);
  auto run = [fn = std::move(fn), done, ex]() mutable {
    R r = fn();
    // The posted function takes the thread's share of the state, so that the
    // timer is destroyed on its loop.
    asio::post(ex, [done = std::move(done), r = std::move(r)]() mutable {
      done->result.emplace(std::move(r));
      done->timer.cancel();
    });
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    run();  // no thread to be had: block this loop rather than fail
  }
  while (!done->result) {
    boost::system::error_code ignored;
    co_await done->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return std::move(*done->result);
}

}  // namespace

Conn::Conn(asio::any_io_executor ex, std::chrono::milliseconds connect_timeout)
    : ex_(ex),
      socket_(std::in_place, ex),
      timer_(std::in_place, ex),
      connect_timeout_(connect_timeout) {}

Conn::~Conn() {
  socket_.reset();  // forgets the descriptor: libpq owns it
  if (pg_ != nullptr) PQfinish(pg_);
}

bool Conn::Reusable(SteadyClock::time_point now) const {
  return !broken_ && !pending_ && pg_ != nullptr && PQstatus(pg_) == CONNECTION_OK &&
         PQtransactionStatus(pg_) == PQTRANS_IDLE && now - created_ < Pool::kMaxConnLifetime;
}

bool Conn::StillUsable() {
  if (broken_ || pg_ == nullptr || PQstatus(pg_) != CONNECTION_OK) return false;
  // Something arriving on an idle connection is either harmless (a parameter
  // change) or a termination notice followed by end of file, which libpq only
  // notices on the read after the one that returned the notice.
  for (int i = 0; i < 4; ++i) {
    pollfd p{PQsocket(pg_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;  // nothing (more) arrived: the usual case
    if (PQconsumeInput(pg_) == 0 || PQstatus(pg_) != CONNECTION_OK) {
      broken_ = true;
      return false;
    }
  }
  return true;
}

bool Conn::Rebind(const asio::any_io_executor& ex) {
  if (ex == ex_) return true;
  // Idle, so nothing waits on the socket or the timer; a timer callback still
  // queued on the old loop finds a newer operation number and does nothing.
  const int fd = socket_->Release();
  timer_.reset();
  timer_.emplace(ex);
  socket_.emplace(ex);
  ex_ = ex;
  const boost::system::error_code ec = socket_->Assign(fd);
  if (ec) broken_ = true;
  return !ec;
}

void Conn::BeginOp(Deadline deadline, Interrupt reason) {
  ++op_;
  interrupted_ = Interrupt::kNone;
  if (!deadline) return;
  timer_->expires_at(*deadline);
  timer_->async_wait(
      [weak = weak_from_this(), op = op_.load(), reason](boost::system::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        if (self && self->op_ == op) self->InterruptWith(reason);
      });
}

void Conn::EndOp() {
  ++op_;  // a timer callback already queued now finds another operation and does nothing
  timer_->cancel();
}

void Conn::InterruptWith(Interrupt reason) {
  if (interrupted_ != Interrupt::kNone) return;
  interrupted_ = reason;
  socket_->Cancel();
}

util::Error Conn::InterruptError() const {
  switch (interrupted_) {
    case Interrupt::kDeadline:
      return DeadlineError();
    case Interrupt::kConnectTimeout:
      return util::Error("connect timeout", kCodeConnect);
    case Interrupt::kStop:
      return util::Error("cancelled");
    case Interrupt::kNone:
      break;
  }
  return util::Error("interrupted");
}

util::Error Conn::ConnectionError(std::string_view what) {
  broken_ = true;
  std::string msg = pg_ != nullptr ? Trim(PQerrorMessage(pg_)) : std::string();
  if (msg.empty()) msg = std::string(what);
  return util::Error(std::move(msg),
                     created_ == SteadyClock::time_point{} ? kCodeConnect : kCodeConnectionLost);
}

asio::awaitable<util::Result<void>> Conn::WaitSocket(bool write, bool fresh) {
  if (interrupted_ != Interrupt::kNone) co_return std::unexpected(InterruptError());
  // g++ 12 destroys an awaitable chosen by ?: twice: a plain if.
  boost::system::error_code ec;
  if (fresh && !write) {
    ec = co_await socket_->WaitFresh();
  } else {
    ec = co_await socket_->Wait(write ? SocketWatch::Direction::kWrite
                                      : SocketWatch::Direction::kRead);
  }
  if (interrupted_ != Interrupt::kNone) co_return std::unexpected(InterruptError());
  if (ec) {
    broken_ = true;
    co_return util::Fail(util::Error("wait for socket: " + ec.message(), kCodeConnectionLost));
  }
  co_return util::Result<void>();
}

// ---- connecting ----

asio::awaitable<util::Result<std::shared_ptr<Conn>>> Conn::Open(asio::any_io_executor ex,
                                                                const ConnParams& params,
                                                                Deadline deadline,
                                                                std::stop_token stop,
                                                                std::size_t host) {
  auto conn = std::make_shared<Conn>(ex, params.connect_timeout);

  // Whichever comes first: the caller's deadline or the connect timeout.
  Deadline until = deadline;
  Interrupt reason = Interrupt::kDeadline;
  const auto now = SteadyClock::now();
  if (params.connect_timeout != std::chrono::milliseconds::max() &&
      (!until || *until - now > params.connect_timeout)) {
    until = now + params.connect_timeout;
    reason = Interrupt::kConnectTimeout;
  }
  if (stop.stop_requested()) co_return util::Fail("cancelled");
  conn->BeginOp(until, reason);
  std::stop_callback on_stop(stop, [weak = std::weak_ptr<Conn>(conn), op = conn->op_.load(), ex] {
    asio::post(ex, [weak, op] {
      auto self = weak.lock();
      if (self && self->op_ == op) self->InterruptWith(Interrupt::kStop);
    });
  });
  conn->host_ = host;
  auto ok = co_await conn->Connect(params, host);
  conn->EndOp();
  if (!ok) co_return std::unexpected(ok.error());
  co_return conn;
}

asio::awaitable<util::Result<void>> Conn::Connect(const ConnParams& params, std::size_t host) {
  // Name lookup happens inside PQconnectStartParams and blocks: do it off the loop.
  PGconn* pg = co_await OffLoop<PGconn*>(ex_, [&params, host] {
    std::vector<std::string> keywords, values;
    params.ForHost(host, keywords, values);
    std::vector<const char*> keys, vals;
    for (size_t i = 0; i < keywords.size(); ++i) {
      keys.push_back(keywords[i].c_str());
      vals.push_back(values[i].c_str());
    }
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    return PQconnectStartParams(keys.data(), vals.data(), 0);
  });
  if (pg == nullptr) co_return util::Fail("out of memory");
  pg_ = pg;
  PQsetNoticeReceiver(pg_, &IgnoreNotice, nullptr);
  if (PQstatus(pg_) == CONNECTION_BAD) co_return std::unexpected(ConnectionError("connect failed"));

  // libpq may switch sockets while it tries hosts and addresses, so the
  // descriptor is attached for each wait only.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) co_return std::unexpected(ConnectionError("connect failed"));
    if (auto ec = socket_->Assign(PQsocket(pg_)); ec) {
      co_return util::Fail("connect: " + ec.message());
    }
    auto waited = co_await WaitSocket(state == PGRES_POLLING_WRITING);
    socket_->Release();
    if (!waited) co_return std::unexpected(waited.error());
    state = PQconnectPoll(pg_);
  }
  if (PQsetnonblocking(pg_, 1) != 0) co_return std::unexpected(ConnectionError("set non-blocking"));
  if (auto ec = socket_->Assign(PQsocket(pg_)); ec)
    co_return util::Fail("connect: " + ec.message());
  created_ = SteadyClock::now();
  co_return util::Result<void>();
}

// ---- statements ----

util::Error Conn::StatementError(const PGresult* r) {
  util::Error err = ServerError(r);
  // A server that refuses writes (a standby, or one set read-only) is the
  // wrong server for this pool: drop the connection so that the next one
  // finds the primary, as for a host refused by target_session_attrs.
  if (err.code() == kCodeReadOnly) broken_ = true;
  return err;
}

void Conn::BuildParams(const Params& params) {
  values_.clear();
  lengths_.clear();
  formats_.clear();
  types_.clear();
  for (const Param& p : params) {
    const auto& v = p.value();
    values_.push_back(v ? v->data() : nullptr);
    lengths_.push_back(v ? static_cast<int>(v->size()) : 0);
    formats_.push_back(p.binary() ? 1 : 0);
    types_.push_back(p.type_oid());
  }
}

asio::awaitable<util::Result<void>> Conn::Flush() {
  sent_at_once_ = true;
  while (true) {
    const int r = PQflush(pg_);
    if (r == 0) co_return util::Result<void>();
    if (r < 0) co_return std::unexpected(ConnectionError("send failed"));
    // libpq may read while it waits to write: later waits are not fresh.
    sent_at_once_ = false;
    auto waited = co_await WaitSocket(true);
    if (!waited) {
      broken_ = true;  // a half-sent message leaves the protocol out of step
      co_return std::unexpected(waited.error());
    }
  }
}

asio::awaitable<util::Result<ResultPtr>> Conn::Collect(bool after_flush) {
  ResultPtr kept;
  pending_ = true;
  bool fresh = after_flush && sent_at_once_;
  while (true) {
    auto waited = co_await WaitSocket(false, std::exchange(fresh, false));
    if (!waited) co_return std::unexpected(waited.error());  // pending_ stays: Drain reads on
    if (PQconsumeInput(pg_) == 0) {
      // The connection is gone. A server that ends it says why first
      // (pg_terminate_backend: FATAL 57P01); libpq hands that over as the
      // result, without waiting since the socket is closed.
      pending_ = false;
      broken_ = true;
      for (int i = 0; i < 4; ++i) {
        PGresult* r = PQgetResult(pg_);
        if (r == nullptr) break;
        if (!kept && PQresultStatus(r) == PGRES_FATAL_ERROR &&
            PQresultErrorField(r, PG_DIAG_SQLSTATE) != nullptr) {
          kept = Own(r);
        } else {
          PQclear(r);
        }
      }
      if (kept && PQresultStatus(Raw(kept)) == PGRES_FATAL_ERROR) co_return kept;
      co_return std::unexpected(ConnectionError("connection lost"));
    }
    while (PQisBusy(pg_) == 0) {
      PGresult* r = PQgetResult(pg_);
      if (r == nullptr) {
        pending_ = false;
        co_return kept;
      }
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
        PQclear(r);
        pending_ = false;
        broken_ = true;
        co_return util::Fail("COPY is not supported");
      }
      // Keep the first error, otherwise the last result.
      if (!kept || PQresultStatus(Raw(kept)) != PGRES_FATAL_ERROR) {
        kept = Own(r);
      } else {
        PQclear(r);
      }
    }
  }
}

asio::awaitable<util::Result<ResultPtr>> Conn::ExecuteInner(std::string_view sql,
                                                            const Params& params) {
  BuildParams(params);
  // Statements are prepared per parameter types: the same text run once with a
  // NULL and once with an integer in the same place needs two plans.
  key_.assign(sql);
  key_ += '\0';
  key_.append(reinterpret_cast<const char*>(types_.data()), types_.size() * sizeof(Oid));
  const int n = static_cast<int>(params.size());

  const std::string* name = nullptr;
  if (auto it = statements_.find(key_); it != statements_.end()) name = &it->second;

  if (name == nullptr) {
    sql_.assign(sql);
    if (statements_.size() < kMaxStatements) {
      std::string fresh = "th_" + std::to_string(++next_statement_);
      if (PQsendPrepare(pg_, fresh.c_str(), sql_.c_str(), n, types_.data()) == 0) {
        co_return std::unexpected(ConnectionError("send failed"));
      }
      if (auto f = co_await Flush(); !f) co_return std::unexpected(f.error());
      auto prepared = co_await Collect(/*after_flush=*/true);
      if (!prepared) co_return prepared;
      if (*prepared && PQresultStatus(Raw(*prepared)) == PGRES_FATAL_ERROR) {
        co_return std::unexpected(StatementError(Raw(*prepared)));
      }
      name = &statements_.emplace(key_, std::move(fresh)).first->second;
    } else if (PQsendQueryParams(pg_, sql_.c_str(), n, types_.data(), values_.data(),
                                 lengths_.data(), formats_.data(), 1) == 0) {
      co_return std::unexpected(ConnectionError("send failed"));
    }
  }
  if (name != nullptr && PQsendQueryPrepared(pg_, name->c_str(), n, values_.data(), lengths_.data(),
                                             formats_.data(), 1) == 0) {
    co_return std::unexpected(ConnectionError("send failed"));
  }
  if (auto f = co_await Flush(); !f) co_return std::unexpected(f.error());
  auto res = co_await Collect(/*after_flush=*/true);
  if (!res) co_return res;
  if (!*res) co_return util::Fail("no result");
  if (PQresultStatus(Raw(*res)) == PGRES_FATAL_ERROR) {
    util::Error err = StatementError(Raw(*res));
    // The plan no longer fits the schema (or the statement vanished): prepare
    // it afresh next time.
    if (name != nullptr && (err.code() == "0A000" || err.code() == "26000")) {
      statements_.erase(key_);
    }
    co_return std::unexpected(std::move(err));
  }
  co_return res;
}

asio::awaitable<util::Result<ResultPtr>> Conn::Execute(std::string_view sql, const Params& params,
                                                       Deadline deadline) {
  if (deadline && *deadline <= SteadyClock::now()) {
    co_return util::Fail(DeadlineError());
  }
  if (sql.find('\0') != std::string_view::npos) {
    co_return util::Fail("statement contains a NUL byte");
  }
  BeginOp(deadline, Interrupt::kDeadline);
  auto r = co_await ExecuteInner(sql, params);
  EndOp();
  co_return r;
}

// ---- batches ----

template <class F>
asio::awaitable<util::Result<void>> Conn::CollectPipeline(bool after_flush, F on_result) {
  pending_ = true;
  bool fresh = after_flush && sent_at_once_;
  while (syncs_due_ > 0) {
    auto waited = co_await WaitSocket(false, std::exchange(fresh, false));
    if (!waited) co_return std::unexpected(waited.error());  // pending_ stays: Drain reads on
    if (PQconsumeInput(pg_) == 0) {
      // Gone: hand over what the server said before closing (its reason).
      pending_ = false;
      syncs_due_ = 0;
      for (int i = 0; i < 8; ++i) {
        if (PGresult* r = PQgetResult(pg_)) on_result(r);
      }
      co_return std::unexpected(ConnectionError("connection lost"));
    }
    // Results of one statement end with a null; two in a row mean more input
    // is needed.
    bool was_null = false;
    while (syncs_due_ > 0 && PQisBusy(pg_) == 0) {
      PGresult* r = PQgetResult(pg_);
      if (r == nullptr) {
        if (was_null) break;
        was_null = true;
        continue;
      }
      was_null = false;
      if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) --syncs_due_;
      on_result(r);
    }
  }
  pending_ = false;
  if (PQexitPipelineMode(pg_) == 0) broken_ = true;
  co_return util::Result<void>();
}

bool Conn::SendBatched(std::string_view sql, const Params& params, std::string& key,
                       bool& prepared) {
  BuildParams(params);
  key.assign(sql);
  key += '\0';
  key.append(reinterpret_cast<const char*>(types_.data()), types_.size() * sizeof(Oid));
  const int n = static_cast<int>(params.size());
  prepared = false;
  const std::string* name = nullptr;
  if (auto it = statements_.find(key); it != statements_.end()) name = &it->second;
  if (name == nullptr) {
    sql_.assign(sql);
    if (statements_.size() < kMaxStatements) {
      std::string fresh = "th_" + std::to_string(++next_statement_);
      if (PQsendPrepare(pg_, fresh.c_str(), sql_.c_str(), n, types_.data()) == 0) return false;
      // Kept unless the server refuses it (then the batch drops the entry).
      name = &statements_.emplace(key, std::move(fresh)).first->second;
      prepared = true;
    } else if (PQsendQueryParams(pg_, sql_.c_str(), n, types_.data(), values_.data(),
                                 lengths_.data(), formats_.data(), 1) == 0) {
      return false;
    }
  }
  if (name != nullptr && PQsendQueryPrepared(pg_, name->c_str(), n, values_.data(), lengths_.data(),
                                             formats_.data(), 1) == 0) {
    return false;
  }
  return PQpipelineSync(pg_) != 0;
}

asio::awaitable<std::vector<util::Result<ResultPtr>>> Conn::ExecuteBatch(
    const std::vector<Statement>& statements, Deadline deadline) {
  const size_t n = statements.size();
  std::vector<util::Result<ResultPtr>> out(n, util::Result<ResultPtr>(util::Fail("no result")));
  std::vector<bool> answered(n, false);
  if (n == 0) co_return out;
  if (deadline && *deadline <= SteadyClock::now()) {
    for (auto& r : out) r = util::Fail(DeadlineError());
    co_return out;
  }
  struct Sent {
    size_t index;
    std::string key;
    bool prepared;
  };
  std::vector<Sent> sent;
  sent.reserve(n);

  BeginOp(deadline, Interrupt::kDeadline);
  std::optional<util::Error> failed;  // the connection failed: every unanswered statement fails
  if (PQenterPipelineMode(pg_) == 0) {
    failed = ConnectionError("enter pipeline mode");
  } else {
    syncs_due_ = 0;
    for (size_t i = 0; i < n && !failed; ++i) {
      if (statements[i].sql.find('\0') != std::string_view::npos) {
        out[i] = util::Fail("statement contains a NUL byte");
        answered[i] = true;
        continue;
      }
      Sent s{i, {}, false};
      if (!SendBatched(statements[i].sql, statements[i].params, s.key, s.prepared)) {
        failed = ConnectionError("send failed");
        break;
      }
      ++syncs_due_;
      sent.push_back(std::move(s));
    }
    if (!failed && !sent.empty()) {
      if (auto f = co_await Flush(); !f) failed = f.error();
    }
  }

  size_t current = 0;  // index into sent of the statement being read
  ResultPtr kept;
  bool aborted = false;  // the execution was skipped after its preparation failed
  auto finish = [&] {
    Sent& s = sent[current];
    if (kept && PQresultStatus(Raw(kept)) == PGRES_FATAL_ERROR) {
      util::Error err = StatementError(Raw(kept));
      // A refused preparation, or a plan that no longer fits the schema (or a
      // statement that vanished): only this entry is prepared afresh next time.
      if ((s.prepared && aborted) || err.code() == "0A000" || err.code() == "26000") {
        statements_.erase(s.key);
      }
      out[s.index] = util::Fail(std::move(err));
    } else if (kept) {
      out[s.index] = kept;
    }
    answered[s.index] = true;
    kept.reset();
    aborted = false;
    ++current;
  };
  if (!failed && !sent.empty()) {
    auto done = co_await CollectPipeline(/*after_flush=*/true, [&](PGresult* r) {
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        if (current < sent.size()) finish();
        return;
      }
      if (st == PGRES_PIPELINE_ABORTED) {
        aborted = true;
        PQclear(r);
        return;
      }
      // Keep the first error, otherwise the last result.
      if (!kept || PQresultStatus(Raw(kept)) != PGRES_FATAL_ERROR) {
        kept = Own(r);
      } else {
        PQclear(r);
      }
    });
    if (!done) {
      failed = done.error();
      // A server that ends the connection says why first (pg_terminate_backend).
      if (current < sent.size() && kept && PQresultStatus(Raw(kept)) == PGRES_FATAL_ERROR &&
          PQresultErrorField(Raw(kept), PG_DIAG_SQLSTATE) != nullptr && !pending_) {
        out[sent[current].index] = util::Fail(StatementError(Raw(kept)));
        answered[sent[current].index] = true;
        kept.reset();
        ++current;
      }
    }
  }
  EndOp();
  if (failed) {
    for (size_t i = 0; i < n; ++i) {
      if (!answered[i]) out[i] = util::Fail(*failed);
    }
  }
  co_return out;
}

asio::awaitable<util::Result<void>> Conn::Ping(Deadline deadline, std::stop_token stop) {
  if (deadline && *deadline <= SteadyClock::now()) {
    co_return util::Fail(DeadlineError());
  }
  if (stop.stop_requested()) co_return util::Fail("cancelled");
  BeginOp(deadline, Interrupt::kDeadline);
  std::stop_callback on_stop(stop, [weak = weak_from_this(), op = op_.load(), ex = ex_] {
    asio::post(ex, [weak, op] {
      auto self = weak.lock();
      if (self && self->op_ == op) self->InterruptWith(Interrupt::kStop);
    });
  });
  util::Result<void> out;
  if (PQsendQuery(pg_, "") == 0) {
    out = std::unexpected(ConnectionError("send failed"));
  } else if (auto f = co_await Flush(); !f) {
    out = std::unexpected(f.error());
  } else if (auto r = co_await Collect(/*after_flush=*/true); !r) {
    out = std::unexpected(r.error());
  } else if (*r && PQresultStatus(Raw(*r)) == PGRES_FATAL_ERROR) {
    out = std::unexpected(StatementError(Raw(*r)));
  }
  EndOp();
  co_return out;
}

asio::awaitable<void> Conn::Drain(std::shared_ptr<CancelBudget> budget) {
  if (!pending_) co_return;
  if (budget->in_flight.fetch_add(1) >= budget->limit) {
    budget->in_flight.fetch_sub(1);
    broken_ = true;
    pending_ = false;
    co_return;
  }
  // PQcancel opens a separate connection and blocks: run it on its own thread
  // and hear back through a timer that the thread cancels.
  struct CancelState {
    explicit CancelState(const asio::any_io_executor& ex) : done_timer(ex) {}
    asio::steady_timer done_timer;
    bool done = false;
  };
  auto state = std::make_shared<CancelState>(ex_);
  const auto until = SteadyClock::now() + kDrainGrace;
  state->done_timer.expires_at(until);
  if (PGcancel* cancel = PQgetCancel(pg_)) {
    try {
      // The thread holds no share of the state: its timer must be destroyed
      // on the loop, which may be gone by the time PQcancel returns.
      std::thread([cancel, weak = std::weak_ptr<CancelState>(state), budget, ex = ex_] {
        char why[256];
        PQcancel(cancel, why, sizeof why);
        PQfreeCancel(cancel);
        budget->in_flight.fetch_sub(1);
        budget->Post(ex, [weak] {
          if (auto state = weak.lock()) {
            state->done = true;
            state->done_timer.cancel();
          }
        });
      }).detach();
    } catch (const std::system_error&) {
      PQfreeCancel(cancel);
      budget->in_flight.fetch_sub(1);
      broken_ = true;
      pending_ = false;
      co_return;
    }
  } else {
    budget->in_flight.fetch_sub(1);
    broken_ = true;
    pending_ = false;
    co_return;
  }

  BeginOp(until, Interrupt::kDeadline);
  bool rest = false;
  if (syncs_due_ > 0) {
    // A batch: read back every outstanding sync point, discarding the results.
    rest = (co_await CollectPipeline(/*after_flush=*/false, [](PGresult* r) {
             PQclear(r);
           })).has_value();
  } else {
    rest = (co_await Collect(/*after_flush=*/false)).has_value();
  }
  EndOp();
  if (!rest) broken_ = true;  // still busy after the grace, or the connection failed

  // Reuse the connection only once the cancel request has been delivered:
  // arriving late, it could cut off the next statement instead.
  if (!state->done) {
    boost::system::error_code ignored;
    co_await state->done_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!state->done) broken_ = true;
  }
  pending_ = false;
}

}  // namespace postgres::detail
