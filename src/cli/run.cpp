/*
 * Runs one piece of asynchronous database work to its end on the calling thread. RunWithDatabase
 * starts the coroutine OpenAndRun and blocks in the event loop; the coroutine opens the pool,
 * awaits the work and closes the pool. Its completion handler turns an escaped exception into a
 * fatal exit or stops the loop.
 */
#include "cli/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <stop_token>

#include "cli/output.hpp"

namespace cli {

namespace {

namespace asio = boost::asio;

// Parameters are taken by value so that the coroutine frame owns them across suspensions.
asio::awaitable<void> OpenAndRun(std::string dsn,
                                 std::function<std::string(const util::Error&)> connect_failed,
                                 DatabaseWork work) {
  // Opening and working share this one point in time: if opening takes 3 seconds, the work has 7
  // left.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  auto executor = co_await asio::this_coro::executor;

  // The pool's start-up listens to a stop token; the timer fires it.
  auto stop = std::make_shared<std::stop_source>();
  asio::steady_timer timer(executor, deadline);
  // A cancelled timer calls back with an error code, which must not count as a timeout. The
  // captured pointer keeps the stop source alive until then.
  timer.async_wait([stop](boost::system::error_code ec) {
    if (!ec) stop->request_stop();
  });

  auto pool = co_await postgres::Pool::New(stop->get_token(), dsn);
  if (!pool) Fatal(connect_failed(pool.error()));
  // The pool is open; from here on opts.deadline is the limit.
  timer.cancel();

  postgres::QueryOptions opts;
  opts.deadline = deadline;
  co_await work(*pool, opts);
  (*pool)->Close();
}

}  // namespace

void RunWithDatabase(std::string dsn, std::function<std::string(const util::Error&)> connect_failed,
                     std::string failure_prefix, DatabaseWork work) {
  asio::io_context io(1);
  // Capturing io and failure_prefix by reference works because io.run() below does not return
  // before this handler has run.
  asio::co_spawn(io, OpenAndRun(std::move(dsn), std::move(connect_failed), std::move(work)),
                 [&io, &failure_prefix](std::exception_ptr e) {
                   // Library exceptions end here, at the edge of the program.
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       Fatal(failure_prefix + ": " + ex.what());
                     } catch (...) {
                       Fatal(failure_prefix + ": unexpected failure");
                     }
                   }
                   io.stop();
                 });
  io.run();
}

}  // namespace cli
