/*
 * Carries out the gateway's one-shot tasks: printing the version, applying the schema, and
 * checking the configuration. Each returns an exit status to main and prints its own result, good
 * news on standard output and problems on standard error. The configuration check collects
 * problems in one list instead of stopping at the first, and runs its two connection tests as
 * coroutines on a private event loop driven by a second thread.
 */
#include "commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "authn/config.hpp"
#include "config/config.hpp"
#include "fatal.hpp"
#include "postgres/pool.hpp"
#include "redis/client.hpp"
#include "schema/schema.hpp"

namespace tarnhold {
namespace {

namespace asio = boost::asio;

// One limit for the whole connection test, not one for each server.
constexpr auto kCheckDeadline = std::chrono::seconds(5);

void PrintLine(std::FILE* to, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
}

// Parameters are taken by value because the coroutine starts only when the loop runs, after the
// caller's temporaries are gone. An empty list means no problem was found.
asio::awaitable<std::vector<std::string>> CheckPostgres(std::stop_token stop, std::string dsn,
                                                        schema::Deadline deadline) {
  auto pool = co_await postgres::Pool::New(stop, dsn);
  if (!pool) co_return std::vector<std::string>{"postgres: " + pool.error().text()};
  // The outcome is kept so that the pool is closed on both paths before returning.
  auto ok = co_await schema::CheckVersion(**pool, deadline);
  (*pool)->Close();
  if (!ok) co_return std::vector<std::string>{"postgres: " + ok.error().text()};
  co_return std::vector<std::string>{};
}

asio::awaitable<std::vector<std::string>> CheckRedis(std::stop_token stop, std::string addr,
                                                     std::string password) {
  auto client = co_await redis::Client::New(stop, addr, password);
  if (!client) co_return std::vector<std::string>{"redis: " + client.error().text()};
  (*client)->Close();
  co_return std::vector<std::string>{};
}

}  // namespace

int PrintVersion() {
  PrintLine(stdout, std::string("tarnhold ") + TARNHOLD_VERSION + " (schema " +
                        std::to_string(schema::Version()) + ")");
  return 0;
}

// An unset and an empty DSN are treated alike, as a fatal error with status 1.
int Migrate() {
  const std::string dsn = config::EnvOr("TARNHOLD_POSTGRES_DSN", "");
  if (dsn.empty()) {
    std::fputs(FatalLine("TARNHOLD_POSTGRES_DSN is required").c_str(), stderr);
    return 1;
  }
  auto out = schema::Migrate(dsn);
  if (!out) {
    std::fputs(FatalLine(out.error().text()).c_str(), stderr);
    return 1;
  }
  const std::string to = std::to_string(out->to);
  // Creation is tested first, so no starting version is printed for a new schema. Going from 3 to
  // 5 prints "schema upgraded from version 3 to 5".
  if (out->created) {
    PrintLine(stdout, "schema created at version " + to);
  } else if (out->from != out->to) {
    PrintLine(stdout, "schema upgraded from version " + std::to_string(out->from) + " to " + to);
  } else {
    PrintLine(stdout, "schema up to date at version " + to);
  }
  return 0;
}

int CheckConfig() {
  std::vector<std::string> problems;
  const config::Config cfg = config::Read(problems);
  // The WebAuthn settings are judged only if everything was read without a problem. The connection
  // tests below run either way, so one call can report bad settings and an unreachable server
  // together.
  if (problems.empty()) {
    authn::Config rp{cfg.webauthn_rp_id, cfg.webauthn_rp_display_name, cfg.webauthn_rp_origins};
    if (auto v = authn::ValidateConfig(rp); !v) problems.push_back(v.error().text());
  }

  // Each server is tried when its settings are there, both at once, and
  // given up when the deadline passes.
  asio::io_context ctx(1);
  std::stop_source stop;
  const auto until = std::chrono::steady_clock::now() + kCheckDeadline;
  asio::steady_timer deadline(ctx, until);
  // An error code here means the timer was cancelled, so stop is requested only when the time has
  // really run out.
  deadline.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) stop.request_stop();
  });
  std::vector<std::future<std::vector<std::string>>> checks;
  if (!cfg.postgres_dsn.empty()) {
    checks.push_back(asio::co_spawn(ctx, CheckPostgres(stop.get_token(), cfg.postgres_dsn, until),
                                    asio::use_future));
  }
  if (!cfg.redis_password.empty()) {
    checks.push_back(asio::co_spawn(
        ctx, CheckRedis(stop.get_token(), cfg.redis_addr, cfg.redis_password), asio::use_future));
  }
  // Runs until both checks are done; the timer is cancelled by then.
  std::thread runner([&] { ctx.run(); });
  // Waits in the order the checks were added, so PostgreSQL problems are listed before Redis ones
  // whichever finishes first.
  for (auto& c : checks) {
    for (auto& p : c.get()) problems.push_back(std::move(p));
  }
  // Cancelled on the loop's own thread, because a timer must not be used from two threads at once.
  // Without this, the loop would stay alive until the 5 seconds were over, even after quick
  // checks.
  asio::post(ctx, [&] { deadline.cancel(); });
  // Must come before the return: the loop, timer and stop source are locals that the thread uses.
  runner.join();

  if (problems.empty()) {
    PrintLine(stdout, "configuration ok");
    return 0;
  }
  for (const auto& p : problems) PrintLine(stderr, p);
  return 1;
}

}  // namespace tarnhold
