// Readiness waits on a descriptor that another library reads and writes
// (libpq's socket), registered with an event loop's reactor directly.
//
// Asio's own wait on a descriptor re-arms it with epoll_ctl every time, in
// case an earlier wake-up was missed: one system call per database round
// trip. Right after a request went out in full, no answer can have been
// missed (nothing was read since the last wake-up, and the answer can only
// arrive later as a fresh edge), so WaitFresh queues the wait without one.
// Everywhere else Wait behaves exactly like Asio's.
//
// Every method must run on the loop of the executor given at construction.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace postgres::detail {

namespace asio = boost::asio;

class SocketWatch {
 public:
  enum class Direction { kRead, kWrite };

  explicit SocketWatch(const asio::any_io_executor& ex);
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Registers fd with the loop's reactor (the descriptor stays the caller's).
  boost::system::error_code Assign(int fd);
  // Forgets the descriptor without closing it; pending waits end with
  // operation_aborted. Returns it, or -1 if none was assigned.
  int Release();
  bool is_open() const { return fd_ >= 0; }
  // Pending waits end with operation_aborted.
  void Cancel();

  // Completes when fd is ready in the given direction (or on error/hang-up).
  asio::awaitable<boost::system::error_code> Wait(Direction d);
  // Like Wait(kRead), for the first wait after a request was sent in full
  // with nothing read from the descriptor since the last completed wait.
  asio::awaitable<boost::system::error_code> WaitFresh();

 private:
  asio::awaitable<boost::system::error_code> Start(Direction d, bool fresh);

  asio::any_io_executor ex_;
  void* reactor_;         // asio::detail::reactor
  void* data_ = nullptr;  // its per-descriptor state
  int fd_ = -1;
};

}  // namespace postgres::detail
