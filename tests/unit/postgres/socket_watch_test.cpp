// Readiness waits on a descriptor someone else reads: every wait must end once
// the descriptor is ready, including readiness the loop already saw while no
// wait was queued (re-armed waits) and answers that arrive before a fresh wait
// is queued.
#include "postgres/socket_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using postgres::detail::SocketWatch;
using Direction = SocketWatch::Direction;
using namespace std::chrono_literals;

struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  int ours() const { return fds[0]; }
  void PeerWrites() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
  void Drain() const {
    char buf[64];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
  }
  int fds[2];
};

// Runs before(), then wait(watch) on the loop, with a guard that cancels the
// watch after two seconds so that a wait that would never end fails instead.
boost::system::error_code WaitOnLoop(
    testsupport::Loop& loop, int fd,
    std::function<asio::awaitable<boost::system::error_code>(SocketWatch&)> wait,
    std::function<void()> before = [] {}) {
  return loop.Await(
      [](int fd, auto wait, auto before) -> asio::awaitable<boost::system::error_code> {
        auto ex = co_await asio::this_coro::executor;
        SocketWatch watch(ex);
        EXPECT_FALSE(watch.Assign(fd));
        before();
        asio::steady_timer guard(ex, 2s);
        guard.async_wait([&watch](boost::system::error_code ec) {
          if (!ec) watch.Cancel();
        });
        auto ec = co_await wait(watch);
        guard.cancel();
        co_return ec;
      }(fd, std::move(wait), std::move(before)));
}

// Lets the loop run once through the reactor, which then sees (and forgets)
// any readiness of fd while no wait is queued.
asio::awaitable<void> LetTheLoopPoll() {
  asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(SocketWatch, WaitsEndWhenTheDescriptorIsReady) {
  testsupport::Loop loop;
  struct Case {
    const char* name;
    std::function<void(const SocketPair&)> before;  // on the loop, after Assign
    bool fresh;
  };
  const Case cases[] = {
      // Data already there, reported by the reactor before the wait: the
      // re-armed wait must still see it.
      {"re-armed, data seen earlier", [](const SocketPair& p) { p.PeerWrites(); }, false},
      // The answer arrives between sending and the fresh wait, before the
      // reactor ran: its edge is still due.
      {"fresh, answer before the wait", [](const SocketPair& p) { p.PeerWrites(); }, true},
      // The answer arrives after the fresh wait was queued.
      {"fresh, answer after the wait",
       [](const SocketPair& p) {
         std::thread([fd = p.fds[1]] {
           std::this_thread::sleep_for(50ms);
           (void)!write(fd, "x", 1);
         }).detach();
       },
       true},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    const bool seen_earlier = !c.fresh;
    auto ec = WaitOnLoop(
        loop, pair.ours(),
        [&](SocketWatch& w) -> asio::awaitable<boost::system::error_code> {
          if (seen_earlier) co_await LetTheLoopPoll();
          if (c.fresh) co_return co_await w.WaitFresh();
          co_return co_await w.Wait(Direction::kRead);
        },
        [&] { c.before(pair); });
    EXPECT_FALSE(ec) << c.name << ": " << ec.message();
  }
}

TEST(SocketWatch, WriteWaitsAndCancellation) {
  testsupport::Loop loop;
  SocketPair pair;
  auto ec = WaitOnLoop(loop, pair.ours(), [](SocketWatch& w) { return w.Wait(Direction::kWrite); });
  EXPECT_FALSE(ec) << ec.message();

  // Nothing arrives: the guard's Cancel ends the wait.
  ec = WaitOnLoop(loop, pair.ours(), [](SocketWatch& w) { return w.WaitFresh(); });
  EXPECT_EQ(ec, asio::error::operation_aborted);
}

TEST(SocketWatch, ReleaseEndsWaitsAndLeavesTheDescriptorOpen) {
  testsupport::Loop loop;
  SocketPair pair;
  auto ec = loop.Await([](int fd) -> asio::awaitable<boost::system::error_code> {
    auto ex = co_await asio::this_coro::executor;
    SocketWatch watch(ex);
    EXPECT_FALSE(watch.Assign(fd));
    asio::steady_timer later(ex, 20ms);
    later.async_wait([&watch, fd](boost::system::error_code) { EXPECT_EQ(watch.Release(), fd); });
    co_return co_await watch.Wait(Direction::kRead);
  }(pair.ours()));
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_NE(fcntl(pair.ours(), F_GETFD), -1);

  // Registered again elsewhere afterwards, as a connection moved to another loop.
  pair.PeerWrites();
  ec = WaitOnLoop(loop, pair.ours(), [](SocketWatch& w) { return w.Wait(Direction::kRead); });
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
