// One server connection of the client and its reconnects (internal).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "redis/client.hpp"
#include "util/error.hpp"

namespace redis {

// Runs once with the reply or the failure of one command.
using Completion = std::move_only_function<void(util::Result<Reply>)>;

struct Endpoint {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port".
util::Result<Endpoint> ParseAddr(std::string_view addr);

// A pipelined connection driven by one executor; every member function must be
// called on that executor. Commands are written in submission order and
// replies are matched to them first in, first out. A socket's life is a
// link: the first command after a failure opens a new one (connect, AUTH,
// then the queued commands), and a failure of any kind ends it, failing every
// command queued on it. The oldest unanswered command's deadline bounds the
// whole link, so a silent server is dropped once that deadline passes.
//
// After a link fails (refused, lost, timed out) the next one is not opened
// at once: commands fail fast with the failure's reason until a back-off
// passes, doubling with each failure in a row (with jitter) up to a cap. So a
// server that is down is not hammered with reconnects, and a server that hangs
// costs one timeout, not one per request (a circuit breaker). A connection
// whose local and remote endpoints are equal (a TCP self-connect on a port in
// the ephemeral range) is refused, and AUTH must answer exactly +OK.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::any_io_executor ex, Endpoint ep, std::string password,
             std::chrono::milliseconds timeout);
  ~Connection();

  const boost::asio::any_io_executor& executor() const { return ex_; }

  // Queues one formatted command; `done` runs on this executor.
  void Submit(std::string command, Completion done);

  // Fails everything queued with `why` and refuses later commands with it.
  void Close(const util::Error& why);

  // True while commands would fail fast (the back-off after a failure).
  // Readable from any thread, so the client can pick another connection.
  bool Backing() const {
    return Clock::now().time_since_epoch().count() < backing_until_.load(std::memory_order_relaxed);
  }

 private:
  struct Link;

  std::shared_ptr<Link> Start();
  // timeout: the server stopped answering (the breaker stays open longer).
  void Fail(std::shared_ptr<Link> s, const util::Error& why, bool timeout = false);

  static boost::asio::awaitable<void> Run(std::shared_ptr<Connection> self,
                                          std::shared_ptr<Link> s);
  static boost::asio::awaitable<void> Write(std::shared_ptr<Connection> self,
                                            std::shared_ptr<Link> s);
  static boost::asio::awaitable<void> Watch(std::shared_ptr<Connection> self,
                                            std::shared_ptr<Link> s);

  // A link reached the server and passed AUTH: failures are forgotten.
  void Succeeded();

  boost::asio::any_io_executor ex_;
  using Clock = std::chrono::steady_clock;
  int failures_ = 0;  // links failed in a row
  Clock::time_point retry_at_{};
  std::atomic<Clock::rep> backing_until_{0};  // retry_at_ for other threads
  std::optional<util::Error> last_failure_;
  Endpoint ep_;
  std::string auth_command_;  // empty without a password
  std::chrono::milliseconds timeout_;
  // The link's coroutines own it; a loop that ends first destroys it with
  // them, while the loop's services still exist.
  std::weak_ptr<Link> link_;
  bool started_ = false;  // a link was started before: the next one reconnects
  std::optional<util::Error> closed_;
};

}  // namespace redis
