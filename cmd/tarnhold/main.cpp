// tarnhold: the authentication gateway. Configuration from TARNHOLD_
// environment variables, JSON logs on standard output, one fatal line on
// standard error and exit status 1 when it stops on an error. Run with a
// subcommand it does an operator's task instead of serving.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "commands.hpp"
#include "config/config.hpp"
#include "fatal.hpp"
#include "http/server.hpp"
#include "logging/logging.hpp"
#include "metrics/metrics.hpp"
#include "postgres/pool.hpp"
#include "redis/client.hpp"
#include "schema/schema.hpp"
#include "server/server.hpp"
#ifdef TARNHOLD_TEST_ROUTES
#include "test_routes.hpp"
#endif

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kGracePeriod = 10s;
// How often the schema is checked again while PostgreSQL cannot be reached.
constexpr auto kSchemaRetry = 2s;

// The run cancellation: fired by the first SIGINT or SIGTERM; later signals
// are taken and dropped while the registration lasts.
class SignalWatch {
 public:
  explicit SignalWatch(http::Server& loops) : loops_(loops) {
    loops_.RunBlocking([this]() -> asio::awaitable<void> {
      signals_ =
          std::make_unique<asio::signal_set>(co_await asio::this_coro::executor, SIGINT, SIGTERM);
      Arm();
      co_return;
    }());
  }
  // Runs after the loops have stopped (the closing steps stop them), so the
  // set is no longer used by any other thread. Undoing the registration
  // restores the default dispositions.
  ~SignalWatch() {
    signals_->cancel();
    signals_.reset();
  }

  std::stop_token token() const { return stop_.get_token(); }

  // Blocks until the first signal (or Abort).
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

  // Ends the run as a signal does, with an error to exit on. Any thread.
  void Abort(util::Error why) {
    {
      std::lock_guard lock(mu_);
      if (!fired_) {
        fired_ = true;
        error_ = std::move(why);
        stop_.request_stop();
      }
    }
    cv_.notify_all();
  }
  // The error Abort gave, once Wait has returned.
  std::optional<util::Error> error() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  void Arm() {
    signals_->async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;  // cancelled at the end of the run
      {
        std::lock_guard lock(mu_);
        if (!fired_) {
          fired_ = true;
          stop_.request_stop();
        }
      }
      cv_.notify_all();
      Arm();
    });
  }

  http::Server& loops_;
  std::unique_ptr<asio::signal_set> signals_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::optional<util::Error> error_;
};

// Checks the schema once PostgreSQL answers: until then requests that need
// it answer 503 and the rest are served. A database too old for this program
// ends the run as it would have at start-up.
asio::awaitable<void> CheckSchemaLater(std::shared_ptr<postgres::Pool> pool,
                                       std::shared_ptr<logging::Logger> log, SignalWatch& signals,
                                       std::stop_token stop) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!stop.stop_requested()) {
    pause.expires_after(kSchemaRetry);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stop.stop_requested()) co_return;
    auto v = co_await schema::CheckVersion(*pool);
    if (v) {
      log->Info("PostgreSQL answers; schema checked");
      co_return;
    }
    if (!postgres::IsUnavailable(v.error())) {
      signals.Abort(v.error());
      co_return;
    }
  }
}

// Every connection takes a descriptor: allow as many as the hard limit lets
// this process have (the soft limit is often far lower).
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::optional<util::Error> Run() {
  // 1-3: configuration, logger, start-up record.
  auto cfg = config::Load();
  if (!cfg) return cfg.error();
  auto log = logging::New(config::EnvironmentName(cfg->env), cfg->log_level);
  log->Info("starting tarnhold", {{"env", config::EnvironmentName(cfg->env)},
                                  {"addr", cfg->http_addr},
                                  {"version", TARNHOLD_VERSION}});

  // The event loops run from here on; start-up work runs on them too.
  RaiseDescriptorLimit();
  http::ServerOptions http_opts;
  http_opts.idle_timeout = cfg->http_idle_timeout;
  http_opts.max_conns = static_cast<int>(std::min<std::int64_t>(cfg->http_max_conns, 1 << 30));
  http_opts.max_conns_per_ip =
      static_cast<int>(std::min<std::int64_t>(cfg->http_max_conns_per_ip, 1 << 30));
  http_opts.per_ip_exempt = cfg->trusted_proxies;
  http_opts.on_accept_error = [log](const std::string& error) {
    log->Warn("accept failed", {{"error", error}});
  };
  http_opts.on_failure = [log](const std::string& error) {
    log->Error("http: request failed", {{"error", error}});
  };
  auto server = std::make_unique<http::Server>(http_opts);
  http::Server& srv = *server;
  // The metrics listener has a loop of its own, apart from the public ones.
  std::unique_ptr<http::Server> metrics_srv;
  if (!cfg->metrics_addr.empty()) {
    metrics::Enable(true);
    metrics::RegisterProcessCollector();
    http::ServerOptions mopts;
    mopts.threads = 1;
    mopts.on_failure = http_opts.on_failure;
    metrics_srv = std::make_unique<http::Server>(mopts);
  }

  // 4: signals. Declared before the connections so that it is undone last.
  SignalWatch signals(srv);

  std::shared_ptr<postgres::Pool> pool;
  std::shared_ptr<redis::Client> rdb;
  // Closing steps on every way out, in this order: Redis, pool, loops.
  std::unique_ptr<metrics::Collector> pool_gauges;
  struct Closer {
    std::shared_ptr<redis::Client>& rdb;
    std::shared_ptr<postgres::Pool>& pool;
    http::Server& srv;
    std::unique_ptr<http::Server>& metrics_srv;
    std::unique_ptr<metrics::Collector>& pool_gauges;
    ~Closer() {
      if (rdb) rdb->Close();
      if (pool) pool->Close();
      if (metrics_srv) metrics_srv->Stop();
      pool_gauges.reset();
      srv.Stop();
    }
  } closer{rdb, pool, srv, metrics_srv, pool_gauges};

  // 5: PostgreSQL pool. The server need not answer yet: the gateway serves
  // what does not need it (and /readyz says not ready) until it does.
  auto p = postgres::Pool::Open(cfg->postgres_dsn, {.timeout = cfg->postgres_timeout});
  if (!p) return p.error();
  pool = *p;
  // An older database lacks what this program uses.
  if (auto v = srv.RunBlocking(schema::CheckVersion(*pool)); !v) {
    if (!postgres::IsUnavailable(v.error())) return v.error();
    log->Warn("PostgreSQL does not answer; serving what does not need it", {{"error", v.error()}});
    asio::co_spawn(srv.executor(0), CheckSchemaLater(pool, log, signals, signals.token()),
                   asio::detached);
  }

  // 6: Redis client, likewise without waiting for the server.
  auto r = srv.RunBlocking(redis::Client::Open(cfg->redis_addr, cfg->redis_password,
                                               {.command_timeout = cfg->redis_timeout}));
  if (!r) return r.error();
  rdb = *r;
  if (auto ping = srv.RunBlocking(rdb->Ping()); !ping) {
    log->Warn("Redis does not answer; serving what does not need it", {{"error", ping.error()}});
  }

  // 7: the request handler.
  auto handler = server::New(server::Deps{*cfg, log, pool, rdb});
  if (!handler) return handler.error();
  http::Handler h = std::move(*handler);
#ifdef TARNHOLD_TEST_ROUTES
  h = tarnhold::WithTestRoutes(std::move(h));
#endif

  // 8-9: listen and serve. A listener error ends the run without a shutdown.
  if (auto l = srv.Listen(cfg->http_addr); !l) return l.error();
  if (metrics_srv) {
    if (auto l = metrics_srv->Listen(cfg->metrics_addr); !l) return l.error();
    pool_gauges = std::make_unique<metrics::Collector>([p = pool](metrics::Writer& w) {
      auto st = p->stats();
      w.Gauge("tarnhold_postgres_connections_open", "PostgreSQL connections open or being opened.",
              st.open);
      w.Gauge("tarnhold_postgres_connections_in_use", "PostgreSQL connections lent out.",
              st.open - st.idle);
      w.Gauge("tarnhold_postgres_pool_waiting", "Callers queued for a connection.", st.waiting);
      w.Gauge("tarnhold_postgres_connect_failures_in_row",
              "Connection attempts that failed in a row (0 once one succeeds).",
              st.connect_failures);
      w.Gauge("tarnhold_postgres_connect_backoff_seconds",
              "How long new connection attempts are still held back after a failure.",
              std::chrono::duration<double>(st.backoff).count());
    });
    metrics_srv->Start(server::NewMetrics(server::Deps{*cfg, log, pool, rdb}));
  }
  srv.Start(std::move(h));

  // 10: wait for the first signal, then drain within the grace period.
  signals.Wait();
  std::optional<util::Error> aborted = signals.error();
  log->Info("shutting down");
  const auto deadline = std::chrono::steady_clock::now() + kGracePeriod;
  if (metrics_srv) (void)metrics_srv->Shutdown(deadline);
  auto done = srv.Shutdown(deadline);
  if (!done) {
    // Requests still running are abandoned when the closing steps stop the
    // loops. Their coroutine frames refer to the handler tree and cannot be
    // destroyed safely, and the process ends right after, so the server is
    // left undestroyed.
    (void)server.release();
    return aborted ? aborted : done.error();
  }
  return aborted;
}

}  // namespace

constexpr std::string_view kUsage =
    "usage: tarnhold [migrate | check-config | --version]\n"
    "  (no argument)  run the gateway\n"
    "  migrate        apply the built-in schema to TARNHOLD_POSTGRES_DSN\n"
    "  check-config   check the configuration and the connections, then exit\n"
    "  --version      print the version\n";

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  if (argc == 2) {
    const std::string_view cmd = argv[1];
    if (cmd == "migrate") return tarnhold::Migrate();
    if (cmd == "check-config") return tarnhold::CheckConfig();
    if (cmd == "--version" || cmd == "version") return tarnhold::PrintVersion();
    const bool help = cmd == "-h" || cmd == "--help" || cmd == "help";
    std::fputs(kUsage.data(), help ? stdout : stderr);
    return help ? 0 : 2;
  }
  std::optional<util::Error> err;
  try {
    err = Run();
  } catch (const std::exception& e) {
    err = util::Error(e.what());
  }
  if (err) {
    std::string line = tarnhold::FatalLine(err->text());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
