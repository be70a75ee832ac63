// Running coroutines from tests.
//
// Await(a) runs a on a private io_context until a completes (anything it left
// behind is abandoned). Loop is a long-lived event loop on its own thread, for
// clients that keep background work running between calls (pool, Redis).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace testsupport {

class Loop {
 public:
  Loop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Runs a on the loop and blocks the calling thread for its result.
  template <class T>
  T Await(boost::asio::awaitable<T> a) {
    std::promise<T> done;
    auto fut = done.get_future();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(a), [&](std::exception_ptr e) {
        if (e)
          done.set_exception(e);
        else
          done.set_value();
      });
    } else {
      boost::asio::co_spawn(io_, std::move(a), [&](std::exception_ptr e, T v) {
        if (e)
          done.set_exception(e);
        else
          done.set_value(std::move(v));
      });
    }
    return fut.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

template <class T>
T Await(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::exception_ptr error;
  bool finished = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
      error = e;
      finished = true;
    });
    while (!finished && io.run_one() > 0) {
    }
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
      error = e;
      finished = true;
      if (!e) out.emplace(std::move(v));
    });
    while (!finished && io.run_one() > 0) {
    }
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

}  // namespace testsupport
