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

#include "redis/breaker.hpp"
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
// After a link fails (refused, lost, timed out) the client's breaker opens:
// commands fail fast until its back-off passes, then one goes out as the
// probe (see Breaker). So a server that is down is not hammered with
// reconnects, and a server that hangs costs one time-out per back-off period.
// A server that says it cannot take writes now (READONLY: it became a
// replica; MASTERDOWN; LOADING) ends the link too, so that the next one,
// after the back-off, resolves the name again and finds the new master. A
// connection whose local and remote endpoints are equal (a TCP self-connect
// on a port in the ephemeral range) is refused, and AUTH must answer exactly
// +OK.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::any_io_executor ex, Endpoint ep, std::string password,
             std::chrono::milliseconds timeout, std::shared_ptr<Breaker> breaker);
  ~Connection();

  const boost::asio::any_io_executor& executor() const { return ex_; }

  // Queues one formatted command; `done` runs on this executor.
  void Submit(std::string command, Completion done);

  // Fails everything queued with `why` and refuses later commands with it.
  void Close(const util::Error& why);

  // True while commands would fail fast (the breaker is open). Readable from
  // any thread.
  bool Backing() const { return breaker_->open(Clock::now()); }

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

  boost::asio::any_io_executor ex_;
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<Breaker> breaker_;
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
