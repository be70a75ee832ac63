// Prepared one-row selects through the pool from many coroutines spread over
// one event loop per thread, the way the gateway runs; prints transactions per
// second. Usage: postgres_pool_bench DSN [seconds=10] [coroutines=64] [loops=2] [scale=1]
//
// The statement is pgbench's select-only transaction, so that the figure
// compares with `pgbench -S -M prepared` on the same database.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "postgres/pool.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> measuring{false};
std::atomic<bool> stopping{false};
std::atomic<std::int64_t> done{0};
std::atomic<std::int64_t> failed{0};

asio::awaitable<void> Client(std::shared_ptr<postgres::Pool> pool, unsigned seed,
                             std::int64_t accounts) {
  std::minstd_rand rng(seed);
  std::uniform_int_distribution<std::int64_t> aid(1, accounts);
  const std::string sql = "SELECT abalance FROM pgbench_accounts WHERE aid = $1";
  while (!stopping.load(std::memory_order_relaxed)) {
    // (Built outside the co_await: GCC 12 rejects a braced list inside one here.)
    postgres::Params params{postgres::Param::Int(aid(rng))};
    auto rows = co_await pool->Query(sql, std::move(params));
    if (!rows || rows->size() != 1 || !(*rows)[0].Int(0)) {
      failed.fetch_add(1, std::memory_order_relaxed);
      if (!rows) std::fprintf(stderr, "query: %s\n", rows.error().text().c_str());
      continue;
    }
    if (measuring.load(std::memory_order_relaxed)) done.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DSN [seconds] [coroutines] [loops] [scale]\n", argv[0]);
    return 2;
  }
  const std::string dsn = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int coroutines = argc > 3 ? std::atoi(argv[3]) : 64;
  const int nloops = argc > 4 ? std::atoi(argv[4]) : 2;
  const std::int64_t accounts = 100'000LL * (argc > 5 ? std::atoi(argv[5]) : 1);

  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < nloops; ++i) loops.push_back(std::make_unique<asio::io_context>(1));

  auto opened = asio::co_spawn(*loops[0], postgres::Pool::New({}, dsn), asio::use_future);
  loops[0]->run();
  loops[0]->restart();
  auto pool = opened.get();
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().text().c_str());
    return 1;
  }
  for (int i = 0; i < coroutines; ++i) {
    asio::co_spawn(*loops[i % nloops], Client(*pool, 1234u + i, accounts), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& l : loops) threads.emplace_back([&l] { l->run(); });

  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up: connections, statements
  measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  measuring = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stopping = true;
  for (auto& t : threads) t.join();
  (*pool)->Close();

  std::printf(
      "pool: %.0f tps (%lld statements in %.1f s, %d coroutines on %d loops, %lld failed)\n",
      done.load() / elapsed, static_cast<long long>(done.load()), elapsed, coroutines, nloops,
      static_cast<long long>(failed.load()));
  return failed.load() == 0 ? 0 : 1;
}
