// The pool against a real PostgreSQL (TARNHOLD_TEST_POSTGRES_DSN).
#include "postgres/pool.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "support/testenv.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace {

namespace asio = boost::asio;
using postgres::Param;
using postgres::Pool;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;
using testing::StartsWith;

// Event loops on their own threads, as in the gateway: one io_context each.
class Loops {
 public:
  // The threads start in a second pass, once ctxs_ has stopped growing: each lambda holds a
  // reference to a vector element, which a later push_back could move. The work guards are in
  // place by then too, so run() does not return early for lack of work.
  explicit Loops(int n) {
    for (int i = 0; i < n; ++i) {
      ctxs_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(ctxs_.back()->get_executor());
    }
    for (auto& c : ctxs_) threads_.emplace_back([&c] { c->run(); });
  }
  ~Loops() {
    // Dropping the guards lets each run() return once its context has no work left, so the joins
    // wait for coroutines still in flight. Joining with the guards in place would block forever.
    guards_.clear();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& operator[](int i) { return *ctxs_[i]; }
  int size() const { return static_cast<int>(ctxs_.size()); }

  // Runs the coroutine on loop i and waits for its result.
  template <class T>
  T Run(int i, asio::awaitable<T> aw) {
    // Blocks the calling thread, so it must be called from the test thread: on loop i's own thread
    // the future could never become ready. An exception thrown by the coroutine comes out of
    // get().
    return asio::co_spawn(*ctxs_[i], std::move(aw), asio::use_future).get();
  }

 private:
  // Held by pointer because an io_context can be neither copied nor moved, and the threads need
  // its address to stay put.
  std::vector<std::unique_ptr<asio::io_context>> ctxs_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// The test server's connection string with extra key=value options appended
// (converted to key=value form through libpq's own parser).
std::string KeyValueDSN(const std::string& url, const std::string& extra) {
  // Works on the URI form as well as the key=value form, since libpq parses both into the same
  // option array. Returns an empty string, with a test failure recorded, when the DSN does not
  // parse.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    ADD_FAILURE() << "cannot parse test DSN: " << (err ? err : "");
    PQfreemem(err);
    return {};
  }
  // The server's own settings go first and the extra ones last, because libpq lets a later
  // occurrence of a keyword replace an earlier one. That is how a test overrides user, host or
  // port.
  std::string out;
  for (auto* o = opts; o->keyword != nullptr; ++o) {
    // The array lists every option libpq knows; those the DSN did not set have a null value and
    // must not be dereferenced.
    if (o->val == nullptr) continue;
    std::string v;
    for (char c : std::string(o->val)) {
      // Inside single quotes a quote or a backslash needs a backslash before it: the value o'b is
      // written as 'o\'b'. The trailing space added below lets the next pair, or the extra
      // options, follow directly.
      if (c == '\'' || c == '\\') v += '\\';
      v += c;
    }
    out += std::string(o->keyword) + "='" + v + "' ";
  }
  PQconninfoFree(opts);
  return out + extra;
}

std::string WithQuery(const std::string& url, const std::string& param) {
  // For DSNs in URI form. The first parameter is joined with "?", further ones with "&", so a DSN
  // that already ends in ?sslmode=disable gets &dbname=x. The parameter may itself hold several
  // settings joined by "&".
  return url + (url.find('?') == std::string::npos ? "?" : "&") + param;
}

std::string UniqueName(std::string_view prefix) {
  // Six random bytes make twelve hex digits, enough to keep tables and application names of
  // parallel or aborted runs on the same server apart.
  return std::string(prefix) + util::HexEncode(*util::RandomBytes(6));
}

// Gives results of different value types one common type, so that they fit in a single table of
// expected failures. A result that succeeded becomes nullopt, which makes "has a value" mean "was
// refused".
template <class T>
std::optional<util::Error> ErrorOf(const util::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A TCP relay to the test server that can hold back everything it receives,
// as a frozen server does: connections are accepted, nothing is answered.
class Relay {
 public:
  explicit Relay(int target_port) : target_(target_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero, so the kernel picks a free port at bind; getsockname then reads back
    // which one. Parallel runs therefore do not fight over a fixed port.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "relay: cannot listen";
    }
    port_ = ntohs(sa.sin_port);
    // Started last, when the listening socket and the port are set, because the thread uses
    // listen_ at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    // The relay thread notices the flag after at most one 20 ms poll. Only after the join may this
    // thread touch pairs_ and close the descriptors, since until then the relay thread is still
    // using them.
    stop_ = true;
    thread_.join();
    for (auto [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    ::close(listen_);
  }
  int port() const { return port_; }
  // Takes effect on the relay thread's next round, so up to about 20 ms later. Bytes that arrive
  // during a hold are not read; they wait in the kernel's socket buffers and flow on after the
  // release, so nothing is lost.
  void Hold(bool on) { hold_ = on; }
  // Counts client connections, including those for which the onward connection to the server then
  // failed. It keeps rising during a hold, which lets a test count connection attempts against a
  // frozen server.
  int accepted() const { return accepted_; }

 private:
  void Run() {
    while (!stop_) {
      // Slot 0 is the listener and pair k takes slots 1 + 2k and 2 + 2k. The list is rebuilt every
      // round, so new pairs and a changed hold are picked up.
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      // Read once per round, so that one round works with a single answer even if the test flips
      // the flag meanwhile. With a hold on, only the listener is polled.
      const bool hold = hold_;
      if (!hold) {
        for (auto [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      // The 20 ms limit is what brings the loop back to look at stop_ and hold_ when no socket has
      // anything to report.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      // Accepting may append to pairs_, but the pairs already there keep their indexes, so the
      // slot arithmetic below still holds. A new pair is first polled in the next round.
      if (fds[0].revents & POLLIN) Accept();
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Undoes the slot layout: slots 1 and 2 give pair 0, slots 3 and 4 give pair 1. Looked up
        // after Accept, as a reference taken earlier could dangle once the vector grows.
        auto& pair = pairs_[(i - 1) / 2];
        const int from = fds[i].fd, to = from == pair.first ? pair.second : pair.first;
        char buf[16384];
        const ssize_t n = ::read(from, buf, sizeof buf);
        // End of stream, an error or a short write ends the relay for this pair, and the shutdown
        // passes that on to both sides. MSG_NOSIGNAL turns a write to a closed peer into an error
        // return instead of a SIGPIPE that would end the test process. The descriptors themselves
        // stay open until the destructor.
        if (n <= 0 || ::send(to, buf, n, MSG_NOSIGNAL) != n) {
          ::shutdown(pair.first, SHUT_RDWR);
          ::shutdown(pair.second, SHUT_RDWR);
        }
      }
    }
  }
  void Accept() {
    const int in = ::accept(listen_, nullptr, nullptr);
    if (in < 0) return;
    // Counted before the onward connection is tried, so the number reflects what the pool
    // attempted, not what the server accepted.
    ++accepted_;
    const int out = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(out, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(in);
      ::close(out);
      return;
    }
    pairs_.emplace_back(in, out);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  // These three are shared between the test thread and the relay thread without a lock, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_{false};
  std::atomic<int> accepted_{0};
  std::vector<std::pair<int, int>> pairs_;  // the relay thread's only
  std::thread thread_;
};

// The port of the test server's connection string.
int PortOf(const std::string& dsn) {
  // The fallback applies when the DSN names no port, and also when it does not parse: opts is then
  // null, the loop does not run, and PQconninfoFree accepts null.
  int port = 5432;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), nullptr);
  for (auto* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "port" && o->val != nullptr) port = std::atoi(o->val);
  }
  PQconninfoFree(opts);
  return port;
}

// Coroutines that own their arguments, so that they can be spawned on any loop.
asio::awaitable<util::Result<postgres::Rows>> QueryOn(std::shared_ptr<Pool> pool, std::string sql,
                                                      postgres::Params params = {},
                                                      postgres::QueryOptions opts = {}) {
  // An awaitable does not start until it is spawned or awaited, by which time a caller's
  // temporaries may be gone. The string, the parameters and the pool reference therefore live in
  // the coroutine's frame, and the pool stays alive until the statement is done.
  co_return co_await pool->Query(sql, std::move(params), opts);
}

asio::awaitable<util::Result<std::int64_t>> ExecOn(std::shared_ptr<Pool> pool, std::string sql,
                                                   postgres::Params params) {
  co_return co_await pool->Exec(sql, std::move(params), {});
}

// Gives each test a pool used from two event loops. Its connections carry a random
// application_name, so that queries on pg_stat_activity can count or terminate this test's
// backends without touching those of others on the same server.
class PoolTest : public testing::Test {
 protected:
  void SetUp() override {
    dsn_ = testenv::PostgresDSN();
    // A missing DSN fails the test instead of skipping it, so a misconfigured run cannot pass by
    // running nothing.
    ASSERT_FALSE(dsn_.empty());
    app_ = UniqueName("pooltest_");
    pool_ = Open(WithQuery(dsn_, "application_name=" + app_));
    ASSERT_TRUE(pool_);
  }
  void TearDown() override {
    // The pointer is null when SetUp stopped early. Closing happens here, while the loops' threads
    // are still running.
    if (pool_) pool_->Close();
    pool_.reset();
  }

  // Records a failure and returns null instead of using ASSERT, which needs a function returning
  // void. Callers check the pointer before they go on.
  std::shared_ptr<Pool> Open(const std::string& dsn) {
    auto p = loops_.Run(0, Pool::New({}, dsn));
    if (!p) {
      ADD_FAILURE() << p.error().text();
      return nullptr;
    }
    return *p;
  }

  // Runs one statement to its end, blocking the test thread. The loop argument picks the event
  // loop it runs on, which lets a test alternate between the two with i % 2.
  util::Result<postgres::Rows> Query(std::string sql, postgres::Params params = {},
                                     postgres::QueryOptions opts = {}, int loop = 0) {
    return loops_.Run(loop, QueryOn(pool_, std::move(sql), std::move(params), opts));
  }

  // Waits until n callers hold a connection each and none is queued
  // (opening connections, even from an empty pool, takes a moment).
  void AllServed(int n) {
    // Busy connections are the open ones less the idle ones. Requiring an empty queue as well
    // rules out the moment when n are busy but another caller still waits.
    auto served = [&] {
      auto st = pool_->stats();
      return st.waiting == 0 && st.open - st.idle == n;
    };
    // Polls every 10 ms for up to three seconds. The statements holding the connections must run
    // long enough to be seen, because the state is checked once more after the loop. A failed
    // ASSERT here leaves only this helper; the calling test runs on.
    for (auto until = Clock::now() + std::chrono::seconds(3); !served() && Clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(served());
  }

  // Backends of this pool as the server sees them.
  std::int64_t ServerConnections(const std::shared_ptr<Pool>& via) {
    // Counts every backend with the fixture's application name, whichever pool opened it. The
    // connection running this query carries the name too if it belongs to such a pool, and then
    // counts itself.
    auto r = loops_.Run(
        0, QueryOn(via, "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1",
                   {Param::Text(app_)}));
    EXPECT_TRUE(r) << r.error().text();
    // The -1 would satisfy a caller's upper bound, but the EXPECT above has already failed the
    // test by then.
    return r ? *(*r)[0].Int(0) : -1;
  }

  // Declared first and so destroyed last: the pool pointer goes away while the contexts still
  // exist.
  Loops loops_{2};
  std::string dsn_;
  std::string app_;
  std::shared_ptr<Pool> pool_;
};

// ---- start-up ----

TEST(PoolStartup, RefusesBadConnectionStringsWithPrefixedErrors) {
  const std::string dsn = testenv::PostgresDSN();
  ASSERT_FALSE(dsn.empty());
  // The prefix tells how far start-up got: "parse dsn: " means the string was refused before any
  // connection, "ping: " that it was accepted and the connection then failed.
  struct Case {
    std::string dsn;
    std::string prefix;
    std::string contains;
  };
  // The string with the NUL is built with an explicit length of 8 (host=x, the NUL, y); without it
  // the constructor would stop at the NUL and hand over a valid "host=x". Port 1 stands for a port
  // where nothing is expected to listen.
  const Case cases[] = {
      {"host='unterminated", "parse dsn: ", "unterminated"},
      {"postgres://[::1", "parse dsn: ", ""},
      {"no_such_option=1", "parse dsn: ", "no_such_option"},
      {"host=127.0.0.1 connect_timeout=soon", "parse dsn: ", "connect_timeout"},
      {std::string("host=x\0y", 8), "parse dsn: ", "NUL"},
      {"host=127.0.0.1 port=1", "ping: ", "127.0.0.1"},
      // pool options are not libpq's, and do not trip its parser
      {"postgres://u@127.0.0.1:1/db?pool_max_conns=50&pool_max_conn_lifetime=2h", "ping: ", ""},
      {WithQuery(dsn, "dbname=no_such_database_x"), "ping: ", "no_such_database_x"},
      {KeyValueDSN(dsn, "user=no_such_role_x"), "ping: ", "no_such_role_x"},
  };
  Loops loops(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    const auto start = Clock::now();
    auto p = loops.Run(0, Pool::New({}, c.dsn));
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().text(), StartsWith(c.prefix));
    EXPECT_THAT(p.error().text(), HasSubstr(c.contains));
    // Holds for each case on its own, as the start time is taken inside the loop.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(PoolStartup, UnreachableHostTimesOut) {
  // A non-routable address: either the network says so at once, or the
  // connect timeout ends the attempt.
  Loops loops(1);
  const auto start = Clock::now();
  auto p = loops.Run(0, Pool::New({}, "host=10.255.255.1 port=5432 connect_timeout=2"));
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().text(), StartsWith("ping: "));
  // Two seconds of connect timeout plus two of slack.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

TEST(PoolStartup, StopRequestAbortsConnect) {
  // Two moments of stopping are covered: a token already stopped before the call, where even a
  // reachable server must not be used, and a stop that arrives while a connection attempt is under
  // way.
  Loops loops(1);
  {
    std::stop_source stopped;
    stopped.request_stop();
    auto p = loops.Run(0, Pool::New(stopped.get_token(), testenv::PostgresDSN()));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "ping: cancelled");
  }
  {
    std::stop_source stop;
    const auto start = Clock::now();
    // Spawned without waiting, because the test thread has to stay free to request the stop.
    auto fut = asio::co_spawn(loops[0],
                              Pool::New(stop.get_token(), "host=10.255.255.1 connect_timeout=30"),
                              asio::use_future);
    std::this_thread::sleep_for(milliseconds(200));
    stop.request_stop();
    auto p = fut.get();
    ASSERT_FALSE(p);
    // Only the prefix is checked, since the network may have refused the address before the stop
    // came. The two-second limit, far below the 30 seconds of connect_timeout, shows that the
    // attempt did not run its course.
    EXPECT_THAT(p.error().text(), StartsWith("ping: "));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
}

// ---- limits ----

TEST_F(PoolTest, NeverMoreThanTenServerConnections) {
  // The connection strings ask for 50 connections, in both forms.
  const std::string app = UniqueName("poolcap_");
  const std::string dsns[] = {
      WithQuery(dsn_, "application_name=" + app + "&pool_max_conns=50"),
      KeyValueDSN(dsn_, "application_name=" + app + " pool_max_conns=50 pool_min_conns=20"),
  };
  for (const auto& dsn : dsns) {
    SCOPED_TRACE(dsn);
    auto pool = Open(dsn);
    ASSERT_TRUE(pool);
    // 100 concurrent statements from two loops; each samples the server's count.
    std::vector<std::future<util::Result<postgres::Rows>>> futs;
    // The sleep makes the statements overlap: 100 of them at 50 ms each over ten connections take
    // ten rounds, about half a second, and each reports how many backends the server saw at that
    // moment.
    for (int i = 0; i < 100; ++i) {
      futs.push_back(asio::co_spawn(
          loops_[i % 2],
          QueryOn(pool,
                  "SELECT (SELECT count(*) FROM pg_stat_activity WHERE application_name = $1), "
                  "pg_sleep(0.05)::text",
                  {Param::Text(app)}),
          asio::use_future));
    }
    std::int64_t most = 0;
    // The highest of the hundred samples is what counts, as a single sample could miss a brief
    // excess.
    for (auto& f : futs) {
      auto r = f.get();
      ASSERT_TRUE(r) << r.error().text();
      most = std::max(most, *(*r)[0].Int(0));
    }
    EXPECT_LE(most, Pool::kMaxConns);
    EXPECT_GE(most, 5);  // the statements did run side by side
    EXPECT_LE(pool->stats().open, Pool::kMaxConns);
    // The second pool uses the same application name, so this one has to let go of its connections
    // before the next round starts counting.
    pool->Close();
  }
}

// ---- partitions ----

TEST_F(PoolTest, IdleConnectionsOfAnotherLoopServeABusyLoop) {
  // Loop 0 opens all ten connections and leaves them idle; loop 1 then needs
  // ten at once. Each must take one of loop 0's at once instead of waiting.
  auto Burst = [&](int loop, const char* sql) {
    // All statements are spawned before the first result is awaited; awaiting each in turn would
    // run them one after another on a single connection.
    std::vector<std::future<util::Result<postgres::Rows>>> futs;
    for (int i = 0; i < Pool::kMaxConns; ++i) {
      futs.push_back(asio::co_spawn(loops_[loop], QueryOn(pool_, sql), asio::use_future));
    }
    for (auto& f : futs) {
      auto r = f.get();
      ASSERT_TRUE(r) << r.error().text();
    }
  };
  // Each statement lasts 0.2 s so that all ten overlap and none can reuse the connection of an
  // earlier one. The two checks below confirm that the pool is full and at rest before the second
  // loop starts.
  Burst(0, "SELECT pg_sleep(0.2)::text");
  ASSERT_EQ(pool_->stats().open, Pool::kMaxConns);
  ASSERT_EQ(pool_->stats().idle, Pool::kMaxConns);

  const auto start = Clock::now();
  Burst(1, "SELECT pg_sleep(0.4)::text");
  // Ten statements of 0.4 s take a little over 0.4 s together. If some had to wait for a
  // connection to come free, the second round would end after 0.8 s at the earliest, beyond the
  // limit.
  EXPECT_LT(Clock::now() - start, milliseconds(750));  // side by side, not two rounds
  EXPECT_EQ(pool_->stats().waiting, 0);
  EXPECT_LE(ServerConnections(pool_), Pool::kMaxConns);
  // The moved connections stay usable from either loop.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Query("SELECT 1", {}, {}, i % 2));
}

TEST_F(PoolTest, CallersQueuedOnALoopAreServedInOrder) {
  // Nine connections stay busy; the tenth comes free first and then passes
  // from caller to caller, in the order they queued.
  std::vector<std::future<util::Result<postgres::Rows>>> busy;
  // The first statement frees its connection after 0.3 s; the other nine hold theirs for 1.5 s,
  // long enough for the five queued callers to share that single one.
  for (int i = 0; i < Pool::kMaxConns; ++i) {
    busy.push_back(asio::co_spawn(
        loops_[0], QueryOn(pool_, i == 0 ? "SELECT pg_sleep(0.3)" : "SELECT pg_sleep(1.5)"),
        asio::use_future));
  }
  // Without this wait a queued caller might find a connection free, and there would be no queue to
  // check.
  AllServed(Pool::kMaxConns);
  std::vector<std::future<util::Result<postgres::Rows>>> queued;
  for (int i = 0; i < 5; ++i) {
    queued.push_back(asio::co_spawn(
        loops_[1], QueryOn(pool_, "SELECT $1::int, clock_timestamp()", {Param::Int(i)}),
        asio::use_future));
    // The gaps fix the order of arrival. Five of them add up to 100 ms, which leaves the queue
    // complete before the 0.3 s statement ends.
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(pool_->stats().waiting, 5);
  util::Time last{};
  for (auto& f : queued) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().text();
    auto at = (*r)[0].Time(1);
    ASSERT_TRUE(at);
    // clock_timestamp() gives the time at which the server ran the statement. The futures are read
    // in queueing order, so strictly rising times mean the callers were served in that order.
    EXPECT_GT(*at, last);
    last = *at;
  }
  for (auto& f : busy) EXPECT_TRUE(f.get());
}

// ---- values ----

TEST_F(PoolTest, ParametersAndColumnsRoundTrip) {
  // The length is given because the data starts with a NUL, which would otherwise make the string
  // empty.
  const std::string bytes("\x00\x01\xff\x80 x", 6);
  // timestamptz stores microseconds. A value with finer digits would come back shortened and fail
  // the equality check below.
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(util::Clock::now());
  // Elements that go wrong in an array literal unless quoted and escaped: the empty string, the
  // word NULL, which must not turn into a null, and the quote, backslash, comma, brace and blank.
  const std::vector<std::string> items = {
      "a", "", "NULL", "with \"quote\"", "back\\slash", "comma,{brace}", "blank space", "ünïcödé"};
  // Columns 0 to 5 return the parameters; columns 6 to 15 are constants chosen for their types and
  // for nulls. The checks below address them by these positions, so a new column belongs at the
  // end.
  auto r = Query(
      "SELECT $1::bigint, $2::boolean, $3::text, $4::bytea, $5::timestamptz, $6::text[], "
      "NULL::text, 'ab'::varchar, 42::int4, (-7)::int2, ARRAY[]::text[], "
      "'00112233-4455-6677-8899-aabbccddeeff'::uuid, 'infinity'::timestamptz, 'x'::char(3), "
      "NULL::text[], ARRAY['a', NULL]::text[]",
      {Param::Int(-5), Param::Bool(true), Param::Text("héllo"), Param::Bytes(bytes),
       Param::Time(now), Param::TextArray(items)});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1);
  const auto row = (*r)[0];
  EXPECT_EQ(row.size(), 16);
  EXPECT_EQ(*row.Int(0), -5);
  EXPECT_EQ(*row.Bool(1), true);
  EXPECT_EQ(*row.Text(2), "héllo");
  EXPECT_EQ(*row.Bytes(3), bytes);
  EXPECT_EQ(*row.Time(4), now);
  EXPECT_EQ(*row.TextArray(5), items);
  EXPECT_TRUE(row.IsNull(6));
  // The outer value is the result of the conversion, the inner one the column: a NULL is a
  // successful read of nothing here, while plain Text on the same column is refused further down.
  EXPECT_EQ(*row.OptText(6), std::nullopt);
  EXPECT_EQ(*row.OptText(7), "ab");
  EXPECT_EQ(*row.Int(8), 42);
  EXPECT_EQ(*row.OptInt(9), -7);
  EXPECT_TRUE(row.TextArray(10)->empty());
  EXPECT_EQ(*row.Text(11), "00112233-4455-6677-8899-aabbccddeeff");
  // The same uuid column reads as its 36-character text or as its 16 raw bytes, depending on the
  // accessor.
  EXPECT_EQ(*row.Bytes(11),
            std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
  // The server pads char(3) with blanks, and the padding is kept.
  EXPECT_EQ(*row.Text(13), "x  ");
  EXPECT_TRUE(row.TextArray(14)->empty());  // NULL array reads as none

  // Conversions that do not fit fail with "scan: ".
  const std::pair<const char*, std::optional<util::Error>> refusals[] = {
      {"Int on text", ErrorOf(row.Int(2))},
      {"Text on NULL", ErrorOf(row.Text(6))},
      {"Bool on bigint", ErrorOf(row.Bool(0))},
      {"Time on infinity", ErrorOf(row.Time(12))},
      {"OptTime on text", ErrorOf(row.OptTime(2))},
      {"Bytes on text", ErrorOf(row.Bytes(2))},
      {"array with NULL element", ErrorOf(row.TextArray(15))},
      {"column out of range", ErrorOf(row.Int(16))},
      {"negative column", ErrorOf(row.Int(-1))},
  };
  // An accessor that accepted its column leaves the entry empty, which the ASSERT reports under
  // the name of that entry.
  for (const auto& [what, res] : refusals) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(res);
    EXPECT_THAT(res->text(), StartsWith("scan: "));
  }
}

TEST_F(PoolTest, SameStatementWithDifferentParameterKinds) {
  // Prepared per parameter types: a NULL and then an integer in the same place.
  const char* sql = "SELECT $1::bigint IS NULL";
  // The repeats matter: from the second round on, both parameter kinds meet a statement text that
  // has already been used with each of them.
  for (int i = 0; i < 3; ++i) {
    auto a = Query(sql, {Param::Null()});
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_TRUE(*(*a)[0].Bool(0));
    auto b = Query(sql, {Param::Int(3)});
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_FALSE(*(*b)[0].Bool(0));
  }
}

TEST_F(PoolTest, ServerErrorsCarrySQLStateAndLeaveThePoolUsable) {
  const std::string table = UniqueName("pool_uniq_");
  ASSERT_TRUE(Query("CREATE TABLE " + table + " (k text PRIMARY KEY, n int NOT NULL DEFAULT 0)"));
  auto insert = [&](std::string k) {
    return loops_.Run(
        0, ExecOn(pool_, "INSERT INTO " + table + " (k) VALUES ($1)", {Param::Text(std::move(k))}));
  };
  EXPECT_EQ(insert("a"), 1);
  EXPECT_EQ(insert("b"), 1);
  auto dup = insert("a");
  ASSERT_FALSE(dup);
  // Checked by SQLSTATE, which stays the same when the server's messages are translated; the text
  // check on the next line does depend on an English server.
  EXPECT_EQ(dup.error().code(), postgres::kUniqueViolation);
  EXPECT_THAT(dup.error().text(), HasSubstr("duplicate key"));

  auto updated = Query("UPDATE " + table + " SET n = n + 1");
  ASSERT_TRUE(updated) << updated.error().text();
  // Two rows, for "a" and "b": the rejected duplicate left nothing behind.
  EXPECT_EQ(updated->affected(), 2);

  auto syntax = Query("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().code(), "42601");
  // The statement itself is valid; it is the value that cannot be converted to int, so the error
  // arises later than the syntax error above and has another code.
  auto typed = Query("SELECT $1::int", {Param::Text("not a number")});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().code(), "22P02");

  // Run after three failed statements, so it shows both that the rows are intact and that the pool
  // still serves.
  auto count = Query("SELECT count(*) FROM " + table);
  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(*(*count)[0].Int(0), 2);
  EXPECT_TRUE(Query("DROP TABLE " + table));
}

// ---- deadlines ----

TEST_F(PoolTest, DeadlineCancelsStatementOnServer) {
  const auto start = Clock::now();
  auto r = Query("SELECT pg_sleep(5)", {}, {Clock::now() + milliseconds(200)});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("deadline exceeded"));
  // Far below the five seconds of the sleep, so the caller was released by the deadline and not by
  // the statement ending.
  EXPECT_LT(took, milliseconds(1000));

  // The statement stops on the server, and the pool keeps serving.
  bool gone = false;
  // Cancelling on the server may lag behind the caller's error, so this looks again every 50 ms,
  // 40 times at most. That is about two seconds after the 200 ms deadline, still well before the
  // sleep would have ended by itself.
  for (int i = 0; i < 40 && !gone; ++i) {
    // The comparison is with the exact statement text, so this query, whose own text is longer,
    // does not count itself.
    auto running = Query(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND "
        "state = 'active' AND query = 'SELECT pg_sleep(5)'",
        {Param::Text(app_)});
    ASSERT_TRUE(running) << running.error().text();
    gone = *(*running)[0].Int(0) == 0;
    if (!gone) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(gone);
  // A different number each time: a late reply to the cancelled statement, or to an earlier one,
  // would not equal i + 1.
  for (int i = 0; i < 20; ++i) {
    auto ok = Query("SELECT $1::int + 1", {Param::Int(i)}, {}, i % 2);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*(*ok)[0].Int(0), i + 1);
  }
  EXPECT_LE(ServerConnections(pool_), Pool::kMaxConns);
}

TEST_F(PoolTest, DeadlineWhileWaitingForAConnection) {
  // Occupy every connection, then ask for one more with a short deadline.
  std::vector<std::future<util::Result<postgres::Rows>>> busy;
  for (int i = 0; i < Pool::kMaxConns; ++i) {
    busy.push_back(
        asio::co_spawn(loops_[i % 2], pool_->Query("SELECT pg_sleep(0.7)"), asio::use_future));
  }
  AllServed(Pool::kMaxConns);
  const auto start = Clock::now();
  auto r = Query("SELECT 1", {}, {Clock::now() + milliseconds(100)});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("deadline exceeded"));
  // The connections stay busy for 0.7 s, so an answer within 0.4 s can only have come from the
  // deadline at 0.1 s.
  EXPECT_LT(Clock::now() - start, milliseconds(400));
  // The caller that gave up must not have disturbed the statements it was waiting behind.
  for (auto& f : busy) EXPECT_TRUE(f.get());
  EXPECT_TRUE(Query("SELECT 1"));
}

// The pool's own timeout bounds calls that bring no deadline: the wait for a
// connection as well as the statement, and both count as an outage.
TEST_F(PoolTest, DefaultTimeoutCoversWaitAndStatement) {
  auto p = loops_.Run(0, Pool::New({}, WithQuery(dsn_, "application_name=" + app_),
                                   {.timeout = milliseconds(300)}));
  ASSERT_TRUE(p) << p.error().text();
  auto pool = *p;

  auto start = Clock::now();
  // No options are passed, so the pool's 300 ms is the only limit in force.
  auto slow = loops_.Run(0, QueryOn(pool, "SELECT pg_sleep(5)"));
  ASSERT_FALSE(slow);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_THAT(slow.error().text(), HasSubstr("deadline exceeded"));
  // Wrapped as a caller higher up would do it: the error must still be recognised as an outage
  // afterwards.
  EXPECT_TRUE(postgres::IsUnavailable(slow.error().Wrap("get user")));

  // Every connection busy with a statement of its own, longer deadline.
  std::vector<std::future<util::Result<postgres::Rows>>> busy;
  for (int i = 0; i < Pool::kMaxConns; ++i) {
    // The statement's own deadline of five seconds takes the place of the pool's 300 ms, which
    // would otherwise cut off these 0.8 s statements.
    busy.push_back(asio::co_spawn(
        loops_[i % 2],
        QueryOn(pool, "SELECT pg_sleep(0.8)", {}, {Clock::now() + std::chrono::seconds(5)}),
        asio::use_future));
  }
  // A plain sleep, because AllServed looks at the fixture's pool and not at this one.
  std::this_thread::sleep_for(milliseconds(200));
  start = Clock::now();
  auto waited = loops_.Run(1, QueryOn(pool, "SELECT 1"));
  ASSERT_FALSE(waited);
  // The lower limit shows that the caller did wait instead of failing at once. The upper one lies
  // at about the time the first busy connection comes free, 0.8 s after the start less the 0.2 s
  // already slept, so the 300 ms timeout must have ended the wait.
  EXPECT_GE(Clock::now() - start, milliseconds(250));
  EXPECT_LT(Clock::now() - start, milliseconds(600));
  EXPECT_TRUE(postgres::IsUnavailable(waited.error()));
  for (auto& f : busy) EXPECT_TRUE(f.get());
  EXPECT_TRUE(loops_.Run(0, QueryOn(pool, "SELECT 1")));
  pool->Close();
}

// ---- broken connections ----

TEST_F(PoolTest, TerminatedConnectionsAreReplaced) {
  // Open several connections, note their backends, then end them server-side.
  std::vector<std::future<util::Result<postgres::Rows>>> futs;
  // The short sleep keeps the statements overlapping, so that the pool opens several connections
  // instead of reusing one.
  for (int i = 0; i < 6; ++i) {
    futs.push_back(asio::co_spawn(loops_[i % 2],
                                  pool_->Query("SELECT pg_backend_pid(), pg_sleep(0.1)::text"),
                                  asio::use_future));
  }
  std::set<std::int64_t> before;
  for (auto& f : futs) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().text();
    before.insert(*(*r)[0].Int(0));
  }
  // Runs on one of the pool's own connections, which it spares by leaving out its own pid. With a
  // second argument pg_terminate_backend waits up to that many milliseconds for the backend to
  // exit, so the others are gone before this returns.
  auto killed = Query(
      "SELECT count(*) FROM (SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
      "WHERE application_name = $1 AND pid <> pg_backend_pid()) t",
      {Param::Text(app_)});
  ASSERT_TRUE(killed) << killed.error().text();
  EXPECT_GE(*(*killed)[0].Int(0), 1);

  // Every statement afterwards succeeds, on live backends.
  for (int i = 0; i < 20; ++i) {
    auto r = Query("SELECT pg_backend_pid()", {}, {}, i % 2);
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_LE(ServerConnections(pool_), Pool::kMaxConns);
}

TEST_F(PoolTest, ConnectionLostMidStatement) {
  auto victim = asio::co_spawn(loops_[0], pool_->Query("SELECT pg_sleep(3)"), asio::use_future);
  // Gives the statement time to reach the server, as the query below only finds it while it is
  // active.
  std::this_thread::sleep_for(milliseconds(200));
  // Sent from the other loop while the victim is still running. Matching the exact statement text
  // leaves this query's own backend out.
  auto killed = Query(
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
      "WHERE application_name = $1 AND query = 'SELECT pg_sleep(3)' AND state = 'active'",
      {Param::Text(app_)}, {}, 1);
  ASSERT_TRUE(killed) << killed.error().text();
  // One row for each backend terminated, so this confirms that the victim was hit and nothing
  // else.
  ASSERT_EQ(killed->size(), 1);
  const auto start = Clock::now();
  auto r = victim.get();
  ASSERT_FALSE(r);
  // The SQLSTATE a backend reports when an administrator ends it: the caller gets the server's
  // reason, not just a lost connection.
  EXPECT_EQ(r.error().code(), "57P01") << r.error().text();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(Query("SELECT 1"));
}

// ---- batches ----

std::vector<util::Result<postgres::Rows>> RunBatch(Loops& loops, int loop,
                                                   std::shared_ptr<Pool> pool,
                                                   std::vector<postgres::Statement> statements,
                                                   postgres::QueryOptions opts = {}) {
  // The lambda captures nothing and takes everything as parameters, because a coroutine's frame
  // keeps its parameters but not the closure's captures.
  return loops.Run(loop,
                   [](std::shared_ptr<Pool> pool, std::vector<postgres::Statement> st,
                      postgres::QueryOptions opts)
                       -> asio::awaitable<std::vector<util::Result<postgres::Rows>>> {
                     co_return co_await pool->Batch(std::move(st), opts);
                   }(std::move(pool), std::move(statements), opts));
}

TEST_F(PoolTest, BatchStatementsKeepTheirOwnTransactionsAndErrors) {
  const std::string table = UniqueName("batch_");
  ASSERT_TRUE(Query("CREATE TABLE " + table + " (k int PRIMARY KEY)"));
  const std::string insert = "INSERT INTO " + table + " VALUES ($1)";
  const std::string count = "SELECT count(*) FROM " + table;
  // Results come back in the order of the statements, one for each, failures included. The
  // expected rows are 1 and 2, so the final count is 2: the duplicate and the division by zero
  // undo only themselves.
  auto r = RunBatch(loops_, 0, pool_,
                    {{insert, {Param::Int(1)}},
                     {insert, {Param::Int(1)}},  // fails alone: the first stays
                     {"SELECT 1/0", {}},
                     {insert, {Param::Int(2)}},
                     {count, {}}});
  ASSERT_EQ(r.size(), 5u);
  ASSERT_TRUE(r[0]) << r[0].error().text();
  EXPECT_EQ(r[0]->affected(), 1);
  ASSERT_FALSE(r[1]);
  EXPECT_EQ(r[1].error().code(), postgres::kUniqueViolation);
  EXPECT_THAT(r[1].error().text(), StartsWith("ERROR: duplicate key value"));
  ASSERT_FALSE(r[2]);
  EXPECT_EQ(r[2].error().code(), "22012");
  ASSERT_TRUE(r[3]) << r[3].error().text();
  ASSERT_TRUE(r[4]) << r[4].error().text();
  EXPECT_EQ(*(*r[4])[0].Int(0), 2);
  // An empty batch is valid and gives an empty list.
  EXPECT_TRUE(RunBatch(loops_, 1, pool_, {}).empty());
  ASSERT_TRUE(Query("DROP TABLE " + table));
}

TEST_F(PoolTest, BatchCutOffByItsDeadlineLeavesTheConnectionClean) {
  const auto start = Clock::now();
  auto r =
      RunBatch(loops_, 0, pool_, {{"SELECT 1", {}}, {"SELECT pg_sleep(3)", {}}, {"SELECT 3", {}}},
               {Clock::now() + milliseconds(300)});
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  ASSERT_EQ(r.size(), 3u);
  ASSERT_TRUE(r[0]) << r[0].error().text();
  EXPECT_EQ(*(*r[0])[0].Int(0), 1);
  // Statement 1 was running when the deadline passed and statement 2 was behind it; both report
  // the deadline, while statement 0 keeps the result it already had.
  for (int i : {1, 2}) {
    ASSERT_FALSE(r[i]);
    EXPECT_THAT(r[i].error().text(), HasSubstr("deadline exceeded"));
  }
  // Once wound down, every connection answers its own callers' statements.
  std::this_thread::sleep_for(milliseconds(500));
  std::vector<std::future<util::Result<postgres::Rows>>> futs;
  // Twice as many statements as the pool can have connections, so the connection that was cut off
  // is likely to be among those used.
  for (int i = 0; i < 2 * Pool::kMaxConns; ++i) {
    futs.push_back(asio::co_spawn(
        loops_[0], QueryOn(pool_, "SELECT $1::int, pg_sleep(0.05)::text", {Param::Int(100 + i)}),
        asio::use_future));
  }
  for (int i = 0; i < 2 * Pool::kMaxConns; ++i) {
    auto got = futs[i].get();
    ASSERT_TRUE(got) << got.error().text();
    // The values start at 100, so a leftover reply from the batch, such as the 3 of its last
    // statement, could not pass for one of them.
    EXPECT_EQ(*(*got)[0].Int(0), 100 + i);
  }
}

TEST_F(PoolTest, BatchOnABackendTerminatedMidway) {
  auto victim = asio::co_spawn(
      loops_[0],
      [](std::shared_ptr<Pool> pool) {
        return pool->Batch({{"SELECT pg_sleep(2)", {}}, {"SELECT 2", {}}});
      }(pool_),
      asio::use_future);
  std::this_thread::sleep_for(milliseconds(300));
  auto killed = Query(
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
      "WHERE application_name = $1 AND query = 'SELECT pg_sleep(2)' AND state = 'active'",
      {Param::Text(app_)}, {}, 1);
  ASSERT_TRUE(killed) << killed.error().text();
  ASSERT_EQ(killed->size(), 1);
  auto r = victim.get();
  // A lost connection still yields a result for each statement.
  ASSERT_EQ(r.size(), 2u);
  ASSERT_FALSE(r[0]);
  EXPECT_EQ(r[0].error().code(), "57P01") << r[0].error().text();
  ASSERT_FALSE(r[1]);
  // Only the first statement was running and got the server's own reason. The second is required
  // to count as an outage, whatever its code.
  EXPECT_TRUE(postgres::IsUnavailable(r[1].error())) << r[1].error().text();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Query("SELECT 1", {}, {}, i % 2));
}

TEST_F(PoolTest, StatementInvalidatedInsideABatchIsPreparedAfresh) {
  const std::string table = UniqueName("replan_");
  ASSERT_TRUE(Query("CREATE TABLE " + table + " (a int)"));
  ASSERT_TRUE(Query("INSERT INTO " + table + " VALUES (1)"));
  const std::string all = "SELECT * FROM " + table;
  ASSERT_TRUE(Query(all));  // prepared on this loop's connection
  // Uses loop 0, as the statement above did, so that the batch meets the connection where the text
  // is already prepared.
  auto r = RunBatch(loops_, 0, pool_,
                    {{all, {}},
                     {"ALTER TABLE " + table + " ADD COLUMN b int DEFAULT 7", {}},
                     {all, {}},
                     {"SELECT 5", {}}});
  ASSERT_EQ(r.size(), 4u);
  ASSERT_TRUE(r[0]) << r[0].error().text();
  EXPECT_EQ((*r[0])[0].size(), 1);
  ASSERT_TRUE(r[1]) << r[1].error().text();
  // The ALTER changes the columns of the result, which PostgreSQL does not allow for a statement
  // already prepared. The error stays with this statement; the one after it still runs.
  ASSERT_FALSE(r[2]);
  EXPECT_EQ(r[2].error().code(), "0A000") << r[2].error().text();
  ASSERT_TRUE(r[3]) << r[3].error().text();
  EXPECT_EQ(*(*r[3])[0].Int(0), 5);
  // Outside the batch the same text works again, and the two columns show that it was prepared
  // against the altered table.
  for (int i = 0; i < 3; ++i) {
    auto again = Query(all);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)[0].size(), 2);
  }
  ASSERT_TRUE(Query("DROP TABLE " + table));
}

// ---- statements sharing round trips ----

TEST_F(PoolTest, CoalescedStatementsShareTripsButNotResultsOrDeadlines) {
  postgres::QueryOptions shared;
  shared.coalesce = true;
  // Nine connections stay busy, so that the burst below piles up behind the
  // tenth and goes out in few trips.
  std::vector<std::future<util::Result<postgres::Rows>>> busy;
  for (int i = 0; i < Pool::kMaxConns - 1; ++i) {
    busy.push_back(
        asio::co_spawn(loops_[i % 2], QueryOn(pool_, "SELECT pg_sleep(0.3)"), asio::use_future));
  }
  // Leaves room for exactly one more connection, which the burst then has to share.
  AllServed(Pool::kMaxConns - 1);
  postgres::QueryOptions expired = shared;
  // Already past when the statement is submitted, so this one must fail without holding up or
  // failing those sent along with it.
  expired.deadline = Clock::now() - milliseconds(1);
  struct Case {
    std::string sql;
    int param;
    postgres::QueryOptions opts;
  };
  std::vector<Case> cases;
  // The parameter is i + 1, so case 6 asks for 100 / 7 and expects 14. It is also returned as the
  // second column, because quotients repeat: 51 to 60 all give 1, and mixed-up results would go
  // unnoticed there.
  for (int i = 0; i < 60; ++i) cases.push_back({"SELECT 100 / $1::int, $1::int", i + 1, shared});
  cases[7] = {"SELECT 100 / $1::int, $1::int", 0, shared};     // fails alone
  cases[20] = {"SELECT 100 / $1::int, $1::int", 21, expired};  // fails alone
  cases[33] = {"SELECT length($1::text)", 5, shared};          // another statement text
  std::vector<std::future<util::Result<postgres::Rows>>> futs;
  // Even cases run on loop 0 and odd ones on loop 1, so statements of both loops are in the burst.
  for (size_t i = 0; i < cases.size(); ++i) {
    futs.push_back(asio::co_spawn(
        loops_[i % 2], QueryOn(pool_, cases[i].sql, {Param::Int(cases[i].param)}, cases[i].opts),
        asio::use_future));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = futs[i].get();
    if (i == 7) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), "22012");
    } else if (i == 20) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text(), HasSubstr("deadline exceeded"));
    } else if (i == 33) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*(*r)[0].Int(0), 1);  // length of "5"
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*(*r)[0].Int(1), cases[i].param);
      EXPECT_EQ(*(*r)[0].Int(0), 100 / cases[i].param);
    }
  }
  for (auto& f : busy) EXPECT_TRUE(f.get());

  // A shared statement cut off by its deadline fails alone in time, and the
  // connection then serves the next ones cleanly.
  postgres::QueryOptions soon = shared;
  soon.deadline = Clock::now() + milliseconds(300);
  const auto start = Clock::now();
  auto slow = Query("SELECT pg_sleep(3)", {}, soon);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().text(), HasSubstr("deadline exceeded"));
  std::this_thread::sleep_for(milliseconds(500));
  // One after another on alternating loops, each with its own number, so that a late reply to the
  // cut-off sleep would show up as a wrong value.
  for (int i = 0; i < 2 * Pool::kMaxConns; ++i) {
    auto r = Query("SELECT $1::int", {Param::Int(i)}, shared, i % 2);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*(*r)[0].Int(0), i);
  }
}

// ---- closing ----

// A stall (connections accepted, nothing answered) outlasting every caller's
// deadline: each caller still gets its answer on time, shared reads
// included, but the connection attempts they started are not thrown away
// with them; they run on and join the pool once the server answers, so the
// callers after the stall are served at once instead of every new attempt
// being cut short by the next caller's deadline in turn.
TEST_F(PoolTest, ConnectAttemptsOutliveTheCallersThatStartedThem) {
  // Declared before the pool that connects through it, so the relay outlives that local pool
  // pointer.
  Relay relay(PortOf(dsn_));
  auto pool = Open(KeyValueDSN(
      dsn_, "host=127.0.0.1 port=" + std::to_string(relay.port()) + " application_name=" + app_));
  ASSERT_TRUE(pool);
  // Opening the pool already went through the relay; that share is taken off so that only attempts
  // made during the stall are counted.
  const int at_start = relay.accepted();
  relay.Hold(true);
  // Six callers one after another, each giving up after 200 ms, so the stall lasts about 1.2 s.
  // The odd ones use coalescing and loop 1, the even ones plain statements and loop 0.
  for (int i = 0; i < 6; ++i) {
    postgres::QueryOptions opts{.deadline = Clock::now() + milliseconds(200)};
    opts.coalesce = i % 2 == 1;
    const auto start = Clock::now();
    auto r = loops_.Run(i % 2, QueryOn(pool, "SELECT 1", {}, opts));
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(postgres::IsUnavailable(r.error())) << r.error().text();
    EXPECT_LT(Clock::now() - start, milliseconds(450)) << i;
  }
  // Taken before the release, so it covers exactly the stall.
  const int attempts = relay.accepted() - at_start;
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, Pool::kMaxConns);
  // The start-up messages held in the socket buffers now reach the server, and the waiting
  // attempts can complete.
  relay.Hold(false);

  // Every attempt of the stall completes and stays in the pool.
  for (auto until = Clock::now() + std::chrono::seconds(3);
       pool->stats().idle < attempts && Clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(pool->stats().idle, attempts);
  auto r = loops_.Run(0, QueryOn(pool, "SELECT 1", {}, {Clock::now() + milliseconds(500)}));
  EXPECT_TRUE(r) << r.error().text();
  // An unchanged count proves that the statement used a connection begun during the stall instead
  // of opening a fresh one.
  EXPECT_EQ(relay.accepted() - at_start, attempts);  // served by one of them
  EXPECT_EQ(ServerConnections(pool), attempts);
  pool->Close();
}

// A deadline that cuts a statement of a transaction off loses the
// transaction; what the caller does next fails as the same outage (a
// cancelled statement), not as a misuse of a finished transaction.
TEST_F(PoolTest, TransactionCutOffByItsDeadlineFailsAsAnOutage) {
  // Errors leave through the returned result, because ASSERT expands to a plain return, which a
  // coroutine cannot contain; EXPECT works as usual.
  auto tx = loops_.Run(0, [](std::shared_ptr<Pool> pool) -> asio::awaitable<util::Result<void>> {
    auto t = co_await pool->Begin({.deadline = Clock::now() + milliseconds(200)});
    if (!t) co_return util::Fail(t.error());
    // These options carry no deadline of their own: the 200 ms given to Begin is what must end the
    // one-second sleep. The tx pointer is borrowed from t, which has to live until the commit.
    postgres::QueryOptions in_tx;
    in_tx.tx = t->get();
    auto slow = co_await pool->Query("SELECT pg_sleep(1)", {}, in_tx);
    // An unexpected success turns into an error without the SQLSTATE, so it fails the check on the
    // code after the loop returns.
    if (slow) co_return util::Fail("the statement outlived its deadline");
    EXPECT_EQ(slow.error().code(), "57014") << slow.error().text();
    auto next = co_await pool->Query("SELECT 1", {}, in_tx);
    if (next) co_return util::Fail("a statement ran in the lost transaction");
    EXPECT_TRUE(postgres::IsUnavailable(next.error())) << next.error().text();
    // The commit cannot succeed any more. It has to report the cancelled statement's code, 57014,
    // under its own "commit: " prefix.
    co_return co_await (*t)->Commit();
  }(pool_));
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().code(), "57014") << tx.error().text();
  EXPECT_THAT(tx.error().text(), StartsWith("commit: "));
  EXPECT_TRUE(Query("SELECT 1"));
}

// A server that takes no writes (a standby, a server set read-only) is an
// outage for this pool: the write fails as one, and its connection is not
// kept, so that the next one can find a server that takes writes.
TEST_F(PoolTest, ReadOnlyServerFailsWritesAsAnOutageAndIsNotKept) {
  // The setting makes every new transaction of these sessions read-only, which imitates a standby
  // without needing one.
  auto pool = Open(KeyValueDSN(
      dsn_, "application_name=" + app_ + " options='-c default_transaction_read_only=on'"));
  ASSERT_TRUE(pool);
  EXPECT_TRUE(loops_.Run(0, QueryOn(pool, "SELECT 1")));
  // Confirms that reading works and leaves the connection idle in the pool, so the write below has
  // an existing connection to lose.
  EXPECT_EQ(pool->stats().idle, 1);
  // The refused statement creates nothing, so there is no table to drop.
  auto w = loops_.Run(0, QueryOn(pool, "CREATE TABLE " + UniqueName("ro_") + " (x int)"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), "25006") << w.error().text();
  EXPECT_TRUE(postgres::IsUnavailable(w.error()));
  // Had the connection been kept, the next write would get the same read-only session and fail
  // again.
  EXPECT_EQ(pool->stats().open, 0);
  pool->Close();
}

TEST_F(PoolTest, CloseFailsWaitersAndLaterCalls) {
  std::vector<std::future<util::Result<postgres::Rows>>> busy;
  for (int i = 0; i < Pool::kMaxConns; ++i) {
    busy.push_back(
        asio::co_spawn(loops_[i % 2], pool_->Query("SELECT pg_sleep(0.5)"), asio::use_future));
  }
  AllServed(Pool::kMaxConns);
  auto waiting = asio::co_spawn(loops_[1], pool_->Query("SELECT 1"), asio::use_future);
  // Lets the extra statement join the queue before the pool closes; otherwise it might be refused
  // on arrival, which is the case checked further down.
  std::this_thread::sleep_for(milliseconds(50));
  pool_->Close();
  pool_->Close();  // idempotent
  // Waiting with a limit turns a caller that Close forgot into a test failure instead of a hang.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "pool closed");
  for (auto& f : busy) EXPECT_TRUE(f.get());  // statements already running finish
  auto later = Query("SELECT 1");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "pool closed");
  // The exact text is compared: after closing, Ping reports the bare reason, without the "ping: "
  // prefix seen in start-up errors.
  auto ping = loops_.Run(0, pool_->Ping());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().text(), "pool closed");
}

}  // namespace
