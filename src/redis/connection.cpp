/*
 * Carries commands over one pipelined connection, from submission to reply. Submit appends the
 * bytes to the current link's buffer and a waiter to its queue, opening a link through Start when
 * none is live. Start spawns Run, which connects, spawns Write and reads replies, and Watch, which
 * enforces deadlines. These coroutines share one Link without a lock, which works because
 * everything runs on one executor. Failures of a link end in Fail, which closes it once and
 * completes its waiters; the coroutines recheck closed after they suspend, since Fail may have run
 * meanwhile.
 */
#include "redis/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <utility>

#include "metrics/metrics.hpp"
#include "redis/resp.hpp"
#include "util/backoff.hpp"

namespace redis {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
using Kind = metrics::Family::Kind;
metrics::Family reconnects(Kind::kCounter, "tarnhold_redis_reconnects_total",
                           "Redis connections opened again after a previous one ended.");
metrics::Family timeouts(
    Kind::kCounter, "tarnhold_redis_timeouts_total",
    "Redis commands that got no reply within their time-out (each ends its link).");
metrics::Family refusals(Kind::kCounter, "tarnhold_redis_breaker_refusals_total",
                         "Redis commands failed at once because the breaker was open.");

// A failure of the link rather than a refusal of the command.
util::Error LinkError(std::string text) { return util::Error(std::move(text), kCodeUnavailable); }

// Error replies that say this server cannot take writes now.
bool NotWritableMaster(const util::Error& e) {
  return e.code() == "READONLY" || e.code() == "MASTERDOWN" || e.code() == "LOADING";
}
}  // namespace

// Splits at the last colon: "[::1]:6379" gives host "::1" and port "6379", while the unbracketed
// "::1:6379" is refused because its host part still holds colons.
util::Result<Endpoint> ParseAddr(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return util::Fail("redis: address \"" + std::string(addr) + "\": " + std::string(why));
  };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons");
  }
  // ":6379" means this machine, as with most Redis clients.
  if (host.empty()) host = "localhost";
  // The length and digit tests come first so that std::stoi cannot throw: 99999 is converted and
  // then refused as above 65535.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(port)) > 65535) {
    return bad("invalid port");
  }
  return Endpoint{std::string(host), std::string(port)};
}

// The state of one socket's life. Each link starts with a fresh reader and empty queues, so
// half-parsed bytes of a lost connection cannot mix with the next one's.
struct Connection::Link {
  // Waiters stand in wire order, AUTH included. Each deadline is the submission time plus the same
  // timeout_, so the front one is the earliest.
  struct Waiter {
    Completion done;
    Clock::time_point deadline;
  };

  explicit Link(const asio::any_io_executor& ex)
      : socket(ex), resolver(ex), wake_writer(ex), watchdog(ex) {}

  tcp::socket socket;
  tcp::resolver resolver;
  asio::steady_timer wake_writer;  // cancelled to wake the idle writer
  asio::steady_timer watchdog;     // fires at the oldest command's deadline
  ReplyReader reader;
  std::array<char, 16 * 1024> in;  // receive buffer
  std::string out;                 // commands not yet handed to the socket
  // Separate from out because async_write needs its buffer unchanged until it completes, while
  // Submit may append to out and reallocate it.
  std::string writing;             // the batch being written
  std::deque<Waiter> waiters;
  bool writer_idle = false;
  bool authenticated = false;  // AUTH passed (or none is needed)
  bool closed = false;
};

Connection::Connection(asio::any_io_executor ex, Endpoint ep, std::string password,
                       std::chrono::milliseconds timeout, std::shared_ptr<Breaker> breaker)
    : ex_(std::move(ex)), breaker_(std::move(breaker)), ep_(std::move(ep)), timeout_(timeout) {
  // The password alone: the server checks it against its default user.
  if (!password.empty()) auth_command_ = FormatCommand({"AUTH", password});
}

Connection::~Connection() = default;

// May run `done` before returning, when the connection is closed or the breaker refuses, so a
// caller must be ready for that.
void Connection::Submit(std::string command, Completion done) {
  if (closed_) {
    done(util::Fail(*closed_));
    return;
  }
  if (breaker_->Admit(Clock::now()) == Breaker::Verdict::kRefuse) {
    refusals.Inc();
    done(util::Fail(breaker_->why()));
    return;
  }
  auto live = link_.lock();
  if (!live) live = Start();
  Link& s = *live;
  s.out += command;
  bool was_empty = s.waiters.empty();
  s.waiters.push_back({std::move(done), Clock::now() + timeout_});
  // Watch may be sleeping without a deadline, or until that of a command already answered, so the
  // first waiter of an empty queue wakes it to look again.
  if (was_empty) s.watchdog.cancel();
  // A writer that is not idle needs no signal: it checks out again after its current write, or
  // when it starts once connected.
  if (s.writer_idle) s.wake_writer.cancel();
}

void Connection::Close(const util::Error& why) {
  if (closed_) return;
  // Set before Fail runs, so that a completion that submits again is refused instead of opening a
  // new link, and so that a deliberate close is not reported to the breaker as a failure.
  closed_ = why;
  if (auto s = link_.lock()) Fail(s, why);
}

std::shared_ptr<Connection::Link> Connection::Start() {
  if (started_) reconnects.Inc();
  started_ = true;
  auto s = std::make_shared<Link>(ex_);
  link_ = s;
  s->authenticated = auth_command_.empty();
  if (!auth_command_.empty()) {
    // Goes first on the wire; a refusal ends the link and fails the
    // commands queued behind it with the reason.
    s->out = auth_command_;
    // The link stores this completion itself, so strong pointers here would form a cycle keeping
    // the link alive while the waiter is queued.
    std::weak_ptr<Connection> weak_self = weak_from_this();
    std::weak_ptr<Link> weak_s = s;
    s->waiters.push_back({[weak_self, weak_s](util::Result<Reply> r) {
                            auto self = weak_self.lock();
                            auto ss = weak_s.lock();
                            if (!self || !ss) return;
                            // Only the server's own acceptance counts: an echo
                            // of the command (a self-connected socket) or any
                            // other reply does not.
                            if (!r) {
                              // If Fail is what runs this completion, the link is already marked
                              // closed and this nested call returns at once.
                              self->Fail(ss, LinkError("redis: auth: " + r.error().text()));
                            } else if (r->kind != Reply::Kind::Status || r->str != "OK") {
                              self->Fail(ss, LinkError("redis: auth: unexpected reply"));
                            } else {
                              ss->authenticated = true;
                              self->breaker_->Succeeded();
                            }
                          },
                          Clock::now() + timeout_});
  }
  asio::co_spawn(ex_, Run(shared_from_this(), s), asio::detached);
  asio::co_spawn(ex_, Watch(shared_from_this(), s), asio::detached);
  return s;
}

// Marks the link closed, tells the breaker and detaches link_ before running completions, because
// a completion may call Submit, which must meet the updated breaker and never this dead link.
// Closing the socket and cancelling the timers wakes the suspended coroutines, which then return
// and drop their references. The writing buffer is left alone, as a pending write may still refer
// to it.
void Connection::Fail(std::shared_ptr<Link> s, const util::Error& why, bool timeout) {
  if (s->closed) return;
  s->closed = true;
  if (!closed_) breaker_->Failed(why, timeout, Clock::now());
  if (link_.lock() == s) link_.reset();
  boost::system::error_code ignored;
  s->socket.close(ignored);
  s->resolver.cancel();
  s->watchdog.cancel();
  s->wake_writer.cancel();
  s->out.clear();
  auto waiters = std::move(s->waiters);
  s->waiters.clear();
  for (auto& w : waiters) w.done(util::Fail(why));
}

asio::awaitable<void> Connection::Run(std::shared_ptr<Connection> self, std::shared_ptr<Link> s) {
  const Endpoint& ep = self->ep_;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  // Connect; a literal address skips the resolver (and its helper thread).
  auto port = static_cast<unsigned short>(std::stoi(ep.port));
  auto literal = asio::ip::make_address(ep.host, ec);
  if (!ec) {
    co_await s->socket.async_connect(tcp::endpoint(literal, port), token);
  } else {
    // A host name makes make_address set ec; that only means a lookup is needed.
    ec.clear();
    auto results = co_await s->resolver.async_resolve(ep.host, ep.port, token);
    // Tries the resolved endpoints in turn. After a Fail during the lookup this must not run,
    // since connecting would open the closed socket again.
    if (!ec && !s->closed) co_await asio::async_connect(s->socket, results, token);
  }
  // Tested before ec, because after Fail the error is only an effect of the closing and the real
  // reason has already been delivered.
  if (s->closed) co_return;
  if (ec) {
    self->Fail(s, LinkError("redis: connect " + ep.host + ":" + ep.port + ": " + ec.message()));
    co_return;
  }
  // Connecting to a port in the ephemeral range while nothing listens on it
  // can connect the socket to itself; it would read its own commands back.
  const auto local = s->socket.local_endpoint(ec);
  const auto remote = s->socket.remote_endpoint(ec);
  if (ec || local == remote) {
    self->Fail(s, LinkError("redis: connect " + ep.host + ":" + ep.port +
                            (ec ? ": " + ec.message() : ": connected to itself")));
    co_return;
  }
  s->socket.set_option(tcp::no_delay(true), ec);
  // Writing starts only now, so commands submitted while connecting gather in out and leave in the
  // first batch, behind AUTH if there is one.
  asio::co_spawn(self->ex_, Write(self, s), asio::detached);

  // Read replies and hand each to the oldest waiting command.
  while (!s->closed) {
    std::size_t n = co_await s->socket.async_read_some(asio::buffer(s->in), token);
    if (s->closed) co_return;
    if (ec) {
      self->Fail(s, LinkError(ec == asio::error::eof ? "redis: connection closed by server"
                                                     : "redis: read: " + ec.message()));
      co_return;
    }
    if (auto fed = s->reader.Feed(s->in.data(), n); !fed) {
      self->Fail(s, LinkError(fed.error().text()));
      co_return;
    }
    // One read may bring several replies or a part of one. With two and a half, two waiters
    // complete here and the half stays in the reader until the next read.
    for (;;) {
      auto next = s->reader.Next();
      if (!next) {
        self->Fail(s, LinkError(next.error().text()));
        co_return;
      }
      if (!*next) break;
      // An unasked-for reply means that the pairing by order can no longer be relied on, so the
      // link ends.
      if (s->waiters.empty()) {
        self->Fail(s, LinkError("redis: protocol error: reply without a command"));
        co_return;
      }
      Completion done = std::move(s->waiters.front().done);
      // Removed before done runs, since done may submit more commands or close the link, and Fail
      // must not complete this one twice.
      s->waiters.pop_front();
      // For AUTH's own reply the flag is still false; its completion reports success itself, and
      // only after +OK.
      if (s->authenticated) self->breaker_->Succeeded();  // the server answers
      util::Result<Reply> reply = std::move(**next);
      std::optional<util::Error> demoted;
      // Copied before the reply is moved away. This command gets the server's own error, and the
      // link then ends for those queued behind it.
      if (!reply && NotWritableMaster(reply.error())) demoted = reply.error();
      done(std::move(reply));
      if (s->closed) co_return;
      if (demoted) {
        self->Fail(s, LinkError("redis: " + demoted->text()));
        co_return;
      }
    }
  }
}

asio::awaitable<void> Connection::Write(std::shared_ptr<Connection> self, std::shared_ptr<Link> s) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  while (!s->closed) {
    if (s->out.empty()) {
      // Nothing suspends between the empty check and the wait, so a Submit on this executor cannot
      // slip in unnoticed. Cancelling the timer ends the wait, and the resulting error in ec is
      // ignored.
      s->writer_idle = true;
      s->wake_writer.expires_at(Clock::time_point::max());
      co_await s->wake_writer.async_wait(token);
      s->writer_idle = false;
      continue;
    }
    // Everything queued so far goes out in one write.
    s->writing.clear();
    std::swap(s->writing, s->out);
    co_await asio::async_write(s->socket, asio::buffer(s->writing), token);
    if (s->closed) co_return;
    if (ec) {
      self->Fail(s, LinkError("redis: write: " + ec.message()));
      co_return;
    }
  }
}

// Replies do not reset the timer. With a 500 ms time-out and commands submitted at 0 and 200 ms,
// an answer to the first still lets the timer fire at 500; the front is then due at 700, so the
// loop sleeps again and fails the link at 700 if no answer came.
asio::awaitable<void> Connection::Watch(std::shared_ptr<Connection> self, std::shared_ptr<Link> s) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  while (!s->closed) {
    if (s->waiters.empty()) {
      s->watchdog.expires_at(Clock::time_point::max());
    } else if (s->waiters.front().deadline <= Clock::now()) {
      timeouts.Inc();
      self->Fail(
          s, LinkError("redis: timed out after " + std::to_string(self->timeout_.count()) + " ms"),
          /*timeout=*/true);
      co_return;
    } else {
      s->watchdog.expires_at(s->waiters.front().deadline);
    }
    co_await s->watchdog.async_wait(token);
  }
}

}  // namespace redis
