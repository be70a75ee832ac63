#include "redis/client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/redis/local_redis.hpp"
#include "support/run.hpp"
#include "support/testenv.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using redis::Client;
using redis::Reply;
using Clock = std::chrono::steady_clock;

std::string Unique(std::string_view prefix) {
  return std::string(prefix) + util::HexEncode(util::RandomBytes(8).value());
}

class RedisClientTest : public ::testing::Test {
 protected:
  util::Result<std::shared_ptr<Client>> Open(std::string addr, std::string password,
                                             redis::Options opts = {}) {
    return loop_.Await(Client::New({}, std::move(addr), std::move(password), opts));
  }
  std::shared_ptr<Client> OpenShared() {
    auto c = Open(testenv::RedisAddr(), testenv::RedisPassword());
    if (!c) ADD_FAILURE() << c.error().text();
    return c ? *c : nullptr;
  }
  util::Result<Reply> Do(Client& c, std::vector<std::string> args) {
    return loop_.Await(c.Do(std::move(args)));
  }

  testsupport::Loop loop_;
};

TEST_F(RedisClientTest, Commands) {
  auto c = OpenShared();
  ASSERT_TRUE(c);
  std::string key = Unique("test:redis:");

  ASSERT_TRUE(loop_.Await(c->Ping()));

  // Values are binary-safe, including the protocol's own delimiters.
  const std::string value("a\0b\r\n$3\r\n*", 11);
  ASSERT_TRUE(loop_.Await(c->SetEX(key, value, 60s)));
  auto ttl = Do(*c, {"TTL", key});
  ASSERT_TRUE(ttl) << ttl.error().text();
  EXPECT_EQ(ttl->kind, Reply::Kind::Integer);
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 60);

  auto got = loop_.Await(c->GetDel(key));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->value_or("<nil>"), value);
  // GETDEL removed it: the nil reply now.
  got = loop_.Await(c->GetDel(key));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->has_value());

  auto first = loop_.Await(c->SetNX(key, "1", 60s));
  auto second = loop_.Await(c->SetNX(key, "2", 60s));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(loop_.Await(c->GetDel(key)).value().value_or(""), "1");

  // Error replies carry the server's text, and the connection stays usable.
  ASSERT_TRUE(loop_.Await(c->SetEX(key, "not a number", 60s)));
  auto incr = Do(*c, {"INCR", key});
  ASSERT_FALSE(incr);
  EXPECT_EQ(incr.error().text(), "ERR value is not an integer or out of range");
  EXPECT_EQ(incr.error().code(), "ERR");
  auto bad_ttl = loop_.Await(c->SetEX(key, "x", 0s));
  ASSERT_FALSE(bad_ttl);
  EXPECT_TRUE(bad_ttl.error().text().starts_with("ERR ")) << bad_ttl.error().text();
  EXPECT_TRUE(loop_.Await(c->GetDel(key)));

  auto arr = Do(*c, {"MGET", key, key + ":none"});
  ASSERT_TRUE(arr) << arr.error().text();
  ASSERT_EQ(arr->kind, Reply::Kind::Array);
  ASSERT_EQ(arr->elements.size(), 2u);
  EXPECT_TRUE(arr->elements[0].is_nil());
  EXPECT_TRUE(arr->elements[1].is_nil());
  c->Close();
}

TEST_F(RedisClientTest, Scripts) {
  auto c = OpenShared();
  ASSERT_TRUE(c);
  // A script text the server has not seen, so the first call takes the EVAL path.
  redis::Script script("-- " + Unique("") + "\nreturn {KEYS[1], ARGV[1], 42}");
  redis::Script nil_script("-- " + Unique("") + "\nreturn nil");
  redis::Script failing("-- " + Unique("") + "\nreturn redis.call('INCR', KEYS[1])");
  std::string key = Unique("test:redis:");

  for (int round = 0; round < 2; ++round) {
    auto r = loop_.Await(c->Eval(script, {"k"}, {"v"}));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->kind, Reply::Kind::Array);
    ASSERT_EQ(r->elements.size(), 3u);
    EXPECT_EQ(r->elements[0].str, "k");
    EXPECT_EQ(r->elements[1].str, "v");
    EXPECT_EQ(r->elements[2].integer, 42);
    // After the fallback the server knows the script under our digest.
    auto exists = Do(*c, {"SCRIPT", "EXISTS", script.sha1()});
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->elements.at(0).integer, 1);
  }

  auto nil = loop_.Await(c->Eval(nil_script, {}, {}));
  ASSERT_TRUE(nil) << nil.error().text();
  EXPECT_TRUE(nil->is_nil());

  ASSERT_TRUE(loop_.Await(c->SetEX(key, "text", 60s)));
  auto err = loop_.Await(c->Eval(failing, {key}, {}));
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().text().find("not an integer"), std::string::npos) << err.error().text();
  EXPECT_TRUE(loop_.Await(c->GetDel(key)));
  c->Close();
}

// Many commands in flight at once from two event loops: every reply must reach
// the command it answers.
TEST_F(RedisClientTest, ConcurrentCommandsGetTheirOwnReplies) {
  auto c = OpenShared();
  ASSERT_TRUE(c);
  std::string prefix = Unique("test:redis:") + ":";
  constexpr int kPerLoop = 300;
  std::atomic<int> mismatches{0}, failures{0};

  auto worker = [&](int base) -> asio::awaitable<void> {
    for (int i = base; i < base + kPerLoop; ++i) {
      std::string key = prefix + std::to_string(i);
      std::string value(static_cast<std::size_t>(i % 50), 'v');
      value += std::to_string(i);
      if (!co_await c->SetEX(key, value, 60s)) ++failures;
      auto got = co_await c->GetDel(key);
      if (!got)
        ++failures;
      else if (got->value_or("") != value)
        ++mismatches;
    }
  };
  asio::io_context other;
  std::vector<std::future<void>> done;
  for (int w = 0; w < 8; ++w) {
    done.push_back(asio::co_spawn(loop_.io(), worker(w * kPerLoop * 2), asio::use_future));
    done.push_back(asio::co_spawn(other, worker(w * kPerLoop * 2 + kPerLoop), asio::use_future));
  }
  std::thread t([&] { other.run(); });
  for (auto& f : done) f.get();
  t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  c->Close();
}

TEST_F(RedisClientTest, BadInputGivesPrefixedErrorQuickly) {
  testredis::LocalRedis server(Unique("pw-"));
  struct Case {
    std::string name, addr, password, want;
  };
  const std::vector<Case> cases = {
      {"wrong password", server.addr(), "wrong", "ping: redis: auth: WRONGPASS"},
      {"no password", server.addr(), "", "ping: NOAUTH"},
      {"refused", "127.0.0.1:" + std::to_string(testredis::FreePort()), server.password(),
       "ping: redis: connect 127.0.0.1:"},
      {"no port", "127.0.0.1", "", "ping: redis: address"},
      {"bad port", "127.0.0.1:99999", "", "ping: redis: address"},
      {"unresolvable", "no-such-host.invalid:6379", "", "ping: redis: connect"},
  };
  for (const auto& tc : cases) {
    auto start = Clock::now();
    auto c = Open(tc.addr, tc.password);
    ASSERT_FALSE(c) << tc.name;
    EXPECT_TRUE(c.error().text().starts_with(tc.want)) << tc.name << ": " << c.error().text();
    EXPECT_LT(Clock::now() - start, 3500ms) << tc.name;
  }
}

TEST_F(RedisClientTest, SilentServerTimesOutAndStopAbortsStartup) {
  testredis::LocalRedis server(Unique("pw-"));
  server.Pause();

  auto start = Clock::now();
  auto c = Open(server.addr(), server.password(), {.command_timeout = 700ms});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("ping: redis: timed out")) << c.error().text();
  EXPECT_GE(Clock::now() - start, 650ms);
  EXPECT_LT(Clock::now() - start, 2s);

  // A stop request ends the start-up long before the timeout.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  start = Clock::now();
  c = loop_.Await(Client::New(stop.get_token(), server.addr(), server.password()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "ping: redis: start-up cancelled");
  EXPECT_LT(Clock::now() - start, 1s);
  server.Resume();
}

TEST_F(RedisClientTest, StoppedServerFailsFastAndClientRecovers) {
  testredis::LocalRedis server(Unique("pw-"));
  auto opened = Open(server.addr(), server.password(), {.command_timeout = 1s});
  ASSERT_TRUE(opened) << opened.error().text();
  auto c = *opened;
  std::string key = Unique("test:redis:");
  ASSERT_TRUE(loop_.Await(c->SetEX(key, "v", 60s)));

  auto expect_failure = [&](const char* when) {
    auto start = Clock::now();
    auto r = loop_.Await(c->GetDel(key));
    EXPECT_FALSE(r) << when;
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with("redis: ")) << when << r.error().text();
    }
    EXPECT_LT(Clock::now() - start, 2s) << when;
  };
  // A fresh key each time: a command that timed out while the server was
  // frozen still runs when it thaws, and would race with this one. Commands
  // fail fast until the reconnect back-off has passed, so recovery is awaited.
  auto expect_recovery = [&](const char* when) {
    std::string fresh = Unique("test:redis:");
    auto r = loop_.Await(c->SetEX(fresh, "again", 60s));
    for (auto until = Clock::now() + 6s; !r && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      r = loop_.Await(c->SetEX(fresh, "again", 60s));
    }
    EXPECT_TRUE(r) << when << ": " << (r ? "" : r.error().text());
    auto got = loop_.Await(c->GetDel(fresh));
    ASSERT_TRUE(got) << when;
    EXPECT_EQ(got->value_or(""), "again") << when;
  };

  // Stopped: open connections see the close, new ones are refused.
  server.Stop();
  expect_failure("stopped, first command");
  expect_failure("stopped, second command");
  server.Start();
  expect_recovery("after restart");

  // Frozen: no reply at all, so the timeout has to end the wait.
  server.Pause();
  expect_failure("paused");
  server.Resume();
  expect_recovery("after resume");
  c->Close();
}

TEST_F(RedisClientTest, CloseFailsPendingCommandsPromptly) {
  testredis::LocalRedis server(Unique("pw-"));
  auto opened = Open(server.addr(), server.password(), {.command_timeout = 5s});
  ASSERT_TRUE(opened) << opened.error().text();
  auto c = *opened;
  server.Pause();

  auto pending = asio::co_spawn(loop_.io(), c->Ping(), asio::use_future);
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  c->Close();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "redis: client closed");
  EXPECT_LT(Clock::now() - start, 500ms);

  auto after = loop_.Await(c->Ping());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "redis: client closed");
  server.Resume();
}

// A hang costs one time-out per back-off period, for the whole client: the
// commands after it fail at once, and when the back-off has passed one probe
// goes out while the others keep failing fast.
TEST_F(RedisClientTest, HungServerCostsOneTimeoutPerBackoff) {
  testredis::LocalRedis server(Unique("pw-"));
  auto opened = Open(server.addr(), server.password(), {.command_timeout = 400ms});
  ASSERT_TRUE(opened) << opened.error().text();
  auto c = *opened;
  server.Pause();
  auto timed = [&](std::string_view want) {
    const auto t = Clock::now();
    auto r = loop_.Await(c->Ping());
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
      EXPECT_TRUE(redis::IsUnavailable(r.error())) << r.error().text();
    }
    return Clock::now() - t;
  };
  EXPECT_GE(timed("redis: timed out"), 350ms);
  for (int i = 0; i < 10; ++i) EXPECT_LT(timed("redis: timed out"), 50ms) << i;

  // Past the first back-off (at most a second): one probe, the rest fail fast.
  std::this_thread::sleep_for(1100ms);
  auto probe = asio::co_spawn(loop_.io(), c->Ping(), asio::use_future);
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 5; ++i) EXPECT_LT(timed("redis: timed out"), 50ms) << i;
  auto probed = probe.get();
  ASSERT_FALSE(probed);
  EXPECT_TRUE(probed.error().text().starts_with("redis: timed out")) << probed.error().text();

  // Commands in a row for two seconds: the failed probe opened the breaker
  // for longer, so at most one more time-out.
  int slow = 0;
  for (const auto until = Clock::now() + 2s; Clock::now() < until;) {
    if (timed("redis: timed out") >= 300ms) ++slow;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(slow, 1);

  server.Resume();
  auto r = loop_.Await(c->Ping());
  for (auto until = Clock::now() + 6s; !r && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    r = loop_.Await(c->Ping());
  }
  EXPECT_TRUE(r) << r.error().text();
  c->Close();
}

// A master demoted to a replica answers writes with READONLY: the client
// drops the link, backs off and reconnects, and writes work again once the
// server is a master again.
TEST_F(RedisClientTest, ReadOnlyReplicaDropsTheLinkUntilPromoted) {
  const std::string pw = Unique("pw-");
  testredis::LocalRedis master(pw);
  testredis::LocalRedis replica(pw);
  auto admin = Open(replica.addr(), pw);
  ASSERT_TRUE(admin) << admin.error().text();
  auto opened = Open(replica.addr(), pw);
  ASSERT_TRUE(opened) << opened.error().text();
  auto c = *opened;
  const std::string key = Unique("test:redis:");
  ASSERT_TRUE(loop_.Await(c->SetEX(key, "v", 60s)));

  const auto port = master.addr().substr(master.addr().rfind(':') + 1);
  ASSERT_TRUE(Do(**admin, {"CONFIG", "SET", "masterauth", pw}));
  ASSERT_TRUE(Do(**admin, {"REPLICAOF", "127.0.0.1", port}));
  auto refused = loop_.Await(c->SetEX(key, "w", 60s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "READONLY") << refused.error().text();
  EXPECT_TRUE(redis::IsUnavailable(refused.error()));

  ASSERT_TRUE(Do(**admin, {"REPLICAOF", "NO", "ONE"}));
  auto r = loop_.Await(c->SetEX(key, "x", 60s));
  for (auto until = Clock::now() + 6s; !r && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    r = loop_.Await(c->SetEX(key, "x", 60s));
  }
  EXPECT_TRUE(r) << r.error().text();
  c->Close();
  (*admin)->Close();
}

// A server stand-in on loopback: counts connections and answers every read
// with reply(bytes read), or closes at once when reply gives nullopt.
class FakeServer {
 public:
  explicit FakeServer(std::function<std::optional<std::string>(const std::string&)> reply)
      : reply_(std::move(reply)), acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~FakeServer() {
    asio::post(ctx_, [this] { ctx_.stop(); });
    thread_.join();
  }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int accepted() const { return accepted_; }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      ++accepted_;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      if (!reply_("")) {
        sock->close();
      } else {
        Serve(sock);
      }
      Accept();
    });
  }
  void Serve(std::shared_ptr<asio::ip::tcp::socket> sock) {
    auto buf = std::make_shared<std::array<char, 4096>>();
    sock->async_read_some(asio::buffer(*buf), [this, sock, buf](boost::system::error_code ec,
                                                                std::size_t n) {
      if (ec) return;
      auto reply = reply_(std::string(buf->data(), n));
      if (!reply) {
        sock->close();
        return;
      }
      auto out = std::make_shared<std::string>(std::move(*reply));
      asio::async_write(*sock, asio::buffer(*out),
                        [this, sock, out](boost::system::error_code, std::size_t) { Serve(sock); });
    });
  }

  std::function<std::optional<std::string>(const std::string&)> reply_;
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// AUTH counts only when the server answers exactly +OK: a socket connected to
// itself reads its own command back, and that must not pass for a login.
TEST_F(RedisClientTest, AuthNeedsExactlyOK) {
  struct Case {
    std::string name;
    std::function<std::optional<std::string>(const std::string&)> reply;
  };
  const std::vector<Case> cases = {
      {"echo of the command", [](const std::string& in) { return in; }},
      {"another status", [](const std::string&) { return std::string("+QUEUED\r\n"); }},
      {"a string OK", [](const std::string&) { return std::string("$2\r\nOK\r\n"); }},
  };
  for (const auto& tc : cases) {
    FakeServer fake(tc.reply);
    auto c = Open(fake.addr(), "secret", {.command_timeout = 1s});
    ASSERT_FALSE(c) << tc.name;
    EXPECT_TRUE(c.error().text().starts_with("ping: redis: auth"))
        << tc.name << ": " << c.error().text();
  }
}

// A server that keeps hanging up gets a few reconnects spaced out by the
// back-off, not one per command, and the commands meanwhile fail at once.
TEST_F(RedisClientTest, ReconnectsBackOff) {
  std::atomic<bool> hang_up{false};
  FakeServer fake([&](const std::string&) -> std::optional<std::string> {
    if (hang_up) return std::nullopt;
    return std::string("+PONG\r\n");
  });
  auto opened = Open(fake.addr(), "", {.command_timeout = 1s});
  ASSERT_TRUE(opened) << opened.error().text();
  auto c = *opened;
  hang_up = true;
  const int before = fake.accepted();
  const auto start = Clock::now();
  int commands = 0;
  while (Clock::now() - start < 1500ms) {
    auto t0 = Clock::now();
    auto r = loop_.Await(c->Ping());
    EXPECT_FALSE(r);
    EXPECT_LT(Clock::now() - t0, 200ms);
    ++commands;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(commands, 100);
  // Two connections, each retrying after 100, 200, 400, 800 ms (at least
  // half of each step with the jitter).
  EXPECT_LE(fake.accepted() - before, 16) << commands << " commands";
  c->Close();
}

}  // namespace
