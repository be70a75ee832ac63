// GETDEL round trips through the client from many coroutines spread over
// several event loops, as the server would issue them.
//
//   redis_getdel_bench <addr> <password> [seconds=10] [coroutines=64] [loops=2]
//
// Prints "client: <n> req/s ...".
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "redis/client.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s addr password [seconds] [coroutines] [loops]\n", argv[0]);
    return 2;
  }
  std::string addr = argv[1], password = argv[2];
  int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  int coroutines = argc > 4 ? std::atoi(argv[4]) : 64;
  int nloops = argc > 5 ? std::atoi(argv[5]) : 2;

  std::vector<std::unique_ptr<asio::io_context>> loops;
  // The hint 1 tells Asio that a single thread runs this context.
  for (int i = 0; i < nloops; ++i) loops.push_back(std::make_unique<asio::io_context>(1));

  // Each loop runs until stopped, as in the server.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  for (auto& l : loops) {
    // Without a guard, run() would return at once on a loop that has no work yet, and coroutines
    // spawned later would never proceed.
    work.push_back(asio::make_work_guard(*l));
    threads.emplace_back([&l] { l->run(); });
  }
  // Stops before joining, since the guards keep run() from returning by itself. Both exits after
  // this point need it: destroying a joinable thread terminates the process.
  auto finish = [&] {
    for (auto& l : loops) l->stop();
    for (auto& t : threads) t.join();
  };

  // The client's connections live on the first loop.
  auto client_or =
      asio::co_spawn(*loops[0], redis::Client::New({}, addr, password), asio::use_future).get();
  if (!client_or) {
    std::fprintf(stderr, "%s\n", client_or.error().text().c_str());
    finish();
    return 1;
  }
  auto client = *client_or;

  std::atomic<long> ops{0}, errors{0};
  // Starts at the full number, so the wait at the end cannot pass before the workers have begun.
  std::atomic<int> running{coroutines};
  std::atomic<bool> measuring{false}, stop{false};
  // The coroutines use the captures through this lambda object, so it must live until the last of
  // them ends.
  auto worker = [&](int id) -> asio::awaitable<void> {
    std::string key = "bench:getdel:" + std::to_string(id);
    // Counted locally and added once at the end, so the workers do not contend for a shared
    // counter on each request.
    long mine = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      auto r = co_await client->GetDel(key);
      if (!r) {
        errors.fetch_add(1, std::memory_order_relaxed);
      } else if (measuring.load(std::memory_order_relaxed)) {
        ++mine;
      }
    }
    // Added before running goes down, so the total is complete once main sees zero.
    ops.fetch_add(mine);
    running.fetch_sub(1);
  };
  for (int i = 0; i < coroutines; ++i) {
    // Deals the workers out in turn: 64 on 2 loops gives 32 each.
    asio::co_spawn(*loops[static_cast<std::size_t>(i % nloops)], worker(i), asio::detached);
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  measuring = true;
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  measuring = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Comes after the last worker has ended and while the loops still run.
  client->Close();
  finish();

  std::printf("client: %.0f req/s (%d coroutines, %d loops, %d s, %ld errors)\n",
              static_cast<double>(ops.load()) / elapsed, coroutines, nloops, seconds,
              errors.load());
  return errors.load() == 0 ? 0 : 1;
}
