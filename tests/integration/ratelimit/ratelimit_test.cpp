/*
 * Exercises sliding-window limits, reservations, escalating lock-outs and HTTP middleware against
 * a real Redis server. Most tests share a fixture that gives each one its own connection, random
 * key and hand-driven clock, so an hour passes by adding to a variable. Calls are coroutines run
 * to completion on the fixture's loop, and results are read as seconds to wait, with 0 meaning
 * allowed. Tests that need no clock or key, such as reply parsing and the middleware, stand
 * outside the fixture.
 */
#include "ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stop_token>

#include "logging/logging.hpp"
#include "metrics/metrics.hpp"
#include "redis/client.hpp"
#include "support/run.hpp"
#include "support/testenv.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kHour = 1h;

// Nothing is deleted from Redis afterwards; isolation between tests and runs rests on the random
// key alone. Keys derived in the tests append to it, so they are just as distinct.
class Limiter : public ::testing::Test {
 protected:
  template <class T>
  T Await(boost::asio::awaitable<T> a) {
    return loop.Await(std::move(a));
  }
  // Declared before rdb and limiter so that it is destroyed after them.
  testsupport::Loop loop;
  void SetUp() override {
    auto c = Await(redis::Client::New({}, testenv::RedisAddr(), testenv::RedisPassword()));
    ASSERT_TRUE(c) << c.error().text();
    rdb = *c;
    limiter = std::make_shared<ratelimit::Limiter>(rdb);
    // The limiter reads time through this hook, which captures the fixture, so it must not be
    // called once the fixture is gone.
    limiter->now = [this] { return clock; };
    key = "test:rl:" + util::HexEncode(*util::RandomBytes(8));
  }
  void TearDown() override {
    // rdb is still null when the connection in SetUp failed, and TearDown runs even then.
    if (rdb) rdb->Close();
  }

  // An error becomes -1, which no expected wait equals, so the caller's comparison fails too
  // instead of passing as "allowed".
  ratelimit::RetryAfter Allow(std::int64_t limit) {
    auto r = Await(limiter->Allow(key, limit, kHour));
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(ratelimit::RetryAfter(-1));
  }

  std::shared_ptr<redis::Client> rdb;
  std::shared_ptr<ratelimit::Limiter> limiter;
  std::string key;
  util::Time clock{std::chrono::seconds(1'800'000'000)};
};

TEST_F(Limiter, WindowSlidesAndRefusalsDoNotExtendIt) {
  // Leaves entries at t0 to t0+4s and the clock at t0+5s.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Allow(5).count(), 0) << i;
    clock += 1s;
  }
  // First entry at t0; now t0+5s: 3595 s until it is an hour old.
  EXPECT_EQ(Allow(5).count(), 3595);
  clock += 10min;
  EXPECT_EQ(Allow(5).count(), 2995);  // shrinking, not extended
  // Exactly one hour after the first entry it no longer counts (inclusive bound).
  clock = util::Time{std::chrono::seconds(1'800'000'000)} + 1h;
  // The first entry has expired, so four remain and this call makes five again. The next one is
  // refused until the entry of t0+1s leaves.
  EXPECT_EQ(Allow(5).count(), 0);
  EXPECT_EQ(Allow(5).count(), 1);  // the second entry (t0+1s) is 1 s from leaving: minimum 1
}

// If entries were identified by their time alone, the second would overwrite the first and the
// third call would get through.
TEST_F(Limiter, RoundsUpAndKeepsSameMillisecondEntries) {
  EXPECT_EQ(Allow(2).count(), 0);
  EXPECT_EQ(Allow(2).count(), 0);  // same millisecond: both kept
  clock += 1500ms;
  EXPECT_EQ(Allow(2).count(), 3599);  // 3598.5 rounded up
}

// With no entry whose expiry could free a place, the wait is the full window. Check treats a
// negative limit the same way.
TEST_F(Limiter, ZeroLimitRefusesWithWholeWindow) {
  EXPECT_EQ(Allow(0).count(), 3600);
  auto c = Await(limiter->Check(key, -1, kHour));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count(), 3600);
}

// Check only looks and Record only adds, so the six checks see 0 to 5 entries and pass; the
// seventh sees 6. The clock never moves, hence the whole 3600 s.
TEST_F(Limiter, CheckAndRecordKeepTheFailedLoginWindow) {
  for (int i = 0; i < 6; ++i) {
    auto c = Await(limiter->Check(key, 6, kHour));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->count(), 0);
    ASSERT_TRUE(Await(limiter->Record(key, kHour)));
  }
  auto c = Await(limiter->Check(key, 6, kHour));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count(), 3600);
}

TEST_F(Limiter, ConcurrentReservationsNeverExceedTheLimit) {
  // Sixty attempts in flight at once: exactly the limit get through.
  int allowed = Await(
      [](std::shared_ptr<ratelimit::Limiter> l, std::string key) -> boost::asio::awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<std::future<util::Result<ratelimit::Reservation>>> calls;
        for (int i = 0; i < 60; ++i) {
          calls.push_back(
              boost::asio::co_spawn(ex, l->Reserve(key, 6, kHour), boost::asio::use_future));
        }
        int n = 0;
        for (auto& c : calls) {
          // Polls with a timer because blocking on the future would hold the thread that the
          // spawned reservations may need to finish.
          while (c.wait_for(0s) != std::future_status::ready) {
            boost::asio::steady_timer t(ex, 1ms);
            co_await t.async_wait(boost::asio::use_awaitable);
          }
          auto r = c.get();
          EXPECT_TRUE(r) << r.error().text();
          if (r && r->retry_after.count() == 0) ++n;
        }
        co_return n;
      }(limiter, key));
  EXPECT_EQ(allowed, 6);
  // The set holds only the six winners, so the 54 refused attempts left no entry behind.
  EXPECT_EQ(Await(rdb->Do({"ZCARD", key}))->integer, 6);
}

// The member returned by Reserve names the entry to remove. Two of two are taken, one is released,
// and the last call fits again.
TEST_F(Limiter, ReleaseTakesBackOneReservation) {
  auto first = Await(limiter->Reserve(key, 2, kHour));
  ASSERT_TRUE(first);
  ASSERT_TRUE(Await(limiter->Reserve(key, 2, kHour)));
  EXPECT_EQ(Await(limiter->Reserve(key, 2, kHour))->retry_after.count(), 3600);
  ASSERT_TRUE(Await(limiter->Release(key, first->member)));
  EXPECT_EQ(Await(limiter->Reserve(key, 2, kHour))->retry_after.count(), 0);
}

TEST_F(Limiter, SpentBudgetLocksOutForLongerEachTime) {
  const ratelimit::Budget budget{3, kHour, 4h, 24h};
  auto spend = [&] {
    auto r = Await(limiter->Spend(key, budget));
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->retry_after.count() : -1;
  };
  struct Round {
    std::int64_t lock_seconds;
  };
  // One hour, then two, then four, then capped at four.
  for (Round round : {Round{3600}, Round{7200}, Round{14400}, Round{14400}}) {
    SCOPED_TRACE(round.lock_seconds);
    // Three attempts use up the budget; the fourth is refused and starts the lock-out.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(spend(), 0) << i;
    EXPECT_EQ(spend(), round.lock_seconds);
    clock += 10min;
    EXPECT_EQ(spend(), round.lock_seconds - 600) << "refusals neither count nor extend";
    // Together with the 10 minutes above this lands exactly on the end of the lock, 600 + 3000 =
    // 3600 s in the first round, where attempts must pass again.
    clock += std::chrono::seconds(round.lock_seconds) - 10min;
  }
  // Released attempts do not count.
  for (int i = 0; i < 10; ++i) {
    auto r = Await(limiter->Spend(key, budget));
    ASSERT_TRUE(r && r->retry_after.count() == 0) << i;
    ASSERT_TRUE(Await(limiter->Release(key, r->member)));
  }
  // The strikes are forgotten a day after the last lock-out ends.
  const std::int64_t ttl = Await(rdb->Do({"PTTL", key + ":lock"}))->integer;
  EXPECT_GT(ttl, (4h + 24h - 1min) / 1ms);
  EXPECT_LE(ttl, (4h + 24h) / 1ms);
}

// Two tiers over one window: the first locks on its own limit and leaves the
// other tier's entries alone; the second, fed by every first tier, locks
// everything at its higher limit.
TEST_F(Limiter, TieredBudgetLocksTheFullTierOnly) {
  // The limit here is 0 because each tier carries its own: 2 per network and 5 for all.
  const ratelimit::Budget budget{0, kHour, 4h, 24h};
  const std::string all = key + ":all";
  auto spend = [&](const std::string& net) {
    std::vector<ratelimit::Tier> tiers{{key + ":" + net, 2}, {all, 5}};
    auto r = Await(limiter->SpendTiers(std::move(tiers), budget));
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(ratelimit::Spent{});
  };
  struct Step {
    std::string net;
    std::int64_t retry;
    std::size_t tier;
    bool started;
  };
  // Refused attempts must not reach the shared tier: a's two, b's two and c's first make exactly
  // five. The second c has room in its own tier, so the refusal comes from tier 1.
  const Step steps[] = {
      {"a", 0, 0, false},    {"a", 0, 0, false},   {"a", 3600, 0, true},  // a's tier locks
      {"a", 3600, 0, false}, {"b", 0, 0, false},   {"b", 0, 0, false},    // b is untouched
      {"c", 0, 0, false},    {"c", 3600, 1, true},                        // five in all
      {"d", 3600, 1, false},
  };
  for (const Step& s : steps) {
    ratelimit::Spent got = spend(s.net);
    EXPECT_EQ(got.retry_after.count(), s.retry) << s.net;
    if (s.retry > 0) {
      EXPECT_EQ(got.tier, s.tier) << s.net;
      EXPECT_EQ(got.lock_started, s.started) << s.net;
      EXPECT_TRUE(got.member.empty());
    } else {
      EXPECT_FALSE(got.member.empty());
    }
  }
  // The entry of an allowed attempt is in every tier, to be released from each.
  clock += 4h;
  ratelimit::Spent ok = spend("e");
  ASSERT_EQ(ok.retry_after.count(), 0);
  // ZSCORE answers nil for a missing member, so a string reply proves the entry is there.
  EXPECT_EQ(Await(rdb->Do({"ZSCORE", all, ok.member}))->kind, redis::Reply::Kind::String);
  EXPECT_EQ(Await(rdb->Do({"ZSCORE", key + ":e", ok.member}))->kind, redis::Reply::Kind::String);
}

TEST(ClientNetwork, GroupsAddressesBySlash24AndSlash64) {
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.77", "203.0.113.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"::ffff:198.51.100.9", "198.51.100.0/24"},
      {"not an address", "not an address"},
  };
  for (const auto& [ip, net] : cases) EXPECT_EQ(ratelimit::ClientNetwork(ip), net) << ip;
}

// Refusals are counted under the rule of the key's prefix; the rest of the
// key (address, e-mail, account) never shows in the metrics.
TEST_F(Limiter, RefusalsAreCountedByRuleNeverByKey) {
  metrics::Enable(true);
  // Reads one counter out of the rendered text. A missing line gives -1, so the before + 1
  // comparison needs the series to be present before the first refusal.
  auto refusals = [](std::string_view rule) {
    const std::string text = metrics::Render();
    const std::string line =
        "tarnhold_ratelimit_refusals_total{rule=\"" + std::string(rule) + "\"} ";
    std::size_t at = text.find(line);
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + line.size()));
  };
  const std::string tag = util::HexEncode(*util::RandomBytes(4));
  struct Case {
    std::string key, rule;
  };
  for (const Case& c :
       {Case{"login:finish:ip:198.51.100.7:email:" + tag, "login:finish"},
        Case{"code:fail:user:" + tag, "code:fail"},
        Case{"register:begin:ip:" + tag, "register:begin"}, Case{"test:rl:" + tag, "other"}}) {
    const std::int64_t before = refusals(c.rule);
    // A limit of 0 makes the very first call a refusal.
    auto r = Await(limiter->Allow(c.key, 0, kHour));
    ASSERT_TRUE(r && r->count() > 0) << c.key;
    EXPECT_EQ(refusals(c.rule), before + 1) << c.key;
  }
  EXPECT_EQ(metrics::Render().find(tag), std::string::npos);
  metrics::Enable(false);
}

using testsupport::Await;

// Only string replies are accepted: OK means no wait and digits are seconds. An integer reply is
// an error even when its value would be usable.
TEST(ParseRetryAfter, Replies) {
  auto text = [](std::string s) {
    redis::Reply r;
    r.kind = redis::Reply::Kind::String;
    r.str = std::move(s);
    return r;
  };
  EXPECT_EQ(ratelimit::ParseRetryAfter(text("OK")).value().count(), 0);
  EXPECT_EQ(ratelimit::ParseRetryAfter(text("17")).value().count(), 17);
  auto letters = ratelimit::ParseRetryAfter(text("abc"));
  ASSERT_FALSE(letters);
  EXPECT_EQ(letters.error().text(), "parse retry-after \"abc\": not a whole number");
  redis::Reply integer;
  integer.kind = redis::Reply::Kind::Integer;
  integer.integer = 5;
  auto i = ratelimit::ParseRetryAfter(integer);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().text(), "unexpected return type integer");
}

TEST(Middleware, FailsOpenWhenRedisIsUnreachable) {
  // A port where nothing listens.
  redis::Options opts;
  opts.command_timeout = 500ms;
  std::vector<std::string> lines;
  auto log = logging::New("prod", [&](std::string_view l) { lines.emplace_back(l); });
  bool reached = false;
  http::Response res;
  // The captures live in this temporary lambda, not in the coroutine frame, so the coroutine must
  // finish before the full expression ends.
  Await([&]() -> boost::asio::awaitable<void> {
    auto c = co_await redis::Client::New({}, "127.0.0.1:1", "pw", opts);
    // New pings; with nothing listening it fails, so build the limiter on a
    // client made against the real server and then closed.
    EXPECT_FALSE(c);
    auto real =
        co_await redis::Client::New({}, testenv::RedisAddr(), testenv::RedisPassword(), opts);
    EXPECT_TRUE(real);
    if (!real) co_return;
    (*real)->Close();
    ratelimit::Limiter limiter(*real);
    http::Handler h =
        limiter.Middleware([](const http::Request&) { return "k:ip:1"; }, 5, kHour, log)(
            [&](http::Request&, http::Response&) -> boost::asio::awaitable<void> {
              reached = true;
              co_return;
            });
    http::Request req;
    co_await h(req, res);
  }());
  EXPECT_TRUE(reached);
  // One failed request logs exactly one line, carrying the key but still letting the handler run.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"x("msg":"ratelimit: failed (failing open)","error":)x"),
            std::string::npos);
  EXPECT_NE(lines[0].find(R"("key":"k:ip:1")"), std::string::npos);
}

// An empty key exempts the request from limiting, so the handler runs although the limiter has no
// client at all.
TEST(Middleware, EmptyKeyPassesWithoutRedis) {
  auto log = logging::New("prod", [](std::string_view) {});
  ratelimit::Limiter limiter(nullptr);  // never contacted
  bool reached = false;
  Await([&]() -> boost::asio::awaitable<void> {
    http::Handler h =
        limiter.Middleware([](const http::Request&) { return std::string(); }, 5, kHour, log)(
            [&](http::Request&, http::Response&) -> boost::asio::awaitable<void> {
              reached = true;
              co_return;
            });
    http::Request req;
    http::Response res;
    co_await h(req, res);
  }());
  EXPECT_TRUE(reached);
}

}  // namespace
