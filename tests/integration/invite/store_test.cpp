#include "invite/store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/testenv.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using postgres::Param;

// An event loop on its own thread; tests hand coroutines to it and wait.
class Loop {
 public:
  Loop() : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  template <class T>
  T Run(asio::awaitable<T> task) {
    return asio::co_spawn(ctx_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

class InviteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dsn = testenv::PostgresDSN();
    ASSERT_FALSE(dsn.empty());
    auto pool = loop_.Run(postgres::Pool::New({}, dsn));
    ASSERT_TRUE(pool.has_value()) << pool.error().text();
    pool_ = *pool;
    store_.emplace(invite::NewStore(pool_));
  }
  void TearDown() override {
    if (pool_) pool_->Close();
  }

  std::string Create(std::chrono::nanoseconds validity) {
    auto token = loop_.Run(store_->Create("someone@example.test", "someone", validity));
    EXPECT_TRUE(token.has_value()) << token.error().text();
    return token.value_or("");
  }

  std::optional<util::Time> ConsumedAt(const std::string& token) {
    auto rows = loop_.Run([](std::shared_ptr<postgres::Pool> pool,
                             std::string token) -> asio::awaitable<util::Result<postgres::Rows>> {
      // Built outside the co_await: g++ 12 rejects literals and braced lists inside it.
      constexpr std::string_view kSQL =
          "SELECT consumed_at FROM registration_invites WHERE token = $1";
      postgres::Params params{Param::Text(std::move(token))};
      co_return co_await pool->Query(kSQL, std::move(params));
    }(pool_, token));
    EXPECT_TRUE(rows.has_value() && !rows->empty());
    return rows && !rows->empty() ? (*rows)[0].OptTime(0).value() : std::nullopt;
  }

  void ExpectError(const std::string& token, const util::ErrorKind& want) {
    auto got = loop_.Run(store_->Validate(token));
    ASSERT_FALSE(got.has_value()) << "token " << token << " validated";
    EXPECT_TRUE(got.error().Is(want)) << got.error().text();
  }

  Loop loop_;
  std::shared_ptr<postgres::Pool> pool_;
  std::optional<invite::Store> store_;
};

TEST_F(InviteStoreTest, ValidInvitationKeepsWhatWasPassed) {
  const auto before = util::Clock::now();
  auto token = loop_.Run(store_->Create("  Mixed@Example.COM ", "Some_User", 72h));
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;

  auto inv = loop_.Run(store_->Validate(*token));
  ASSERT_TRUE(inv.has_value()) << inv.error().text();
  EXPECT_EQ(inv->token, *token);
  EXPECT_EQ(inv->email, "  Mixed@Example.COM ");
  EXPECT_EQ(inv->username, "Some_User");
  EXPECT_EQ(inv->expires_at - inv->created_at, 72h);
  EXPECT_GE(inv->created_at, std::chrono::floor<std::chrono::microseconds>(before));
  EXPECT_LE(inv->created_at, util::Clock::now());
  EXPECT_FALSE(inv->consumed_at.has_value());
}

TEST_F(InviteStoreTest, TokensAreDistinct) {
  const std::string a = Create(1h);
  const std::string b = Create(1h);
  EXPECT_NE(a, b);
}

TEST_F(InviteStoreTest, ZeroOrNegativeValidityIsExpiredAtOnce) {
  ExpectError(Create(0s), invite::ErrExpired);
  ExpectError(Create(-1h), invite::ErrExpired);
}

TEST_F(InviteStoreTest, UnknownTokenIsNotFound) {
  ExpectError(std::string(64, '0'), invite::ErrNotFound);
  ExpectError("", invite::ErrNotFound);
}

TEST_F(InviteStoreTest, ConsumedWinsOverExpired) {
  const std::string valid = Create(1h);
  const std::string expired = Create(-1h);
  for (const std::string& token : {valid, expired}) {
    ASSERT_TRUE(loop_.Run(store_->Consume(token)));
    ExpectError(token, invite::ErrConsumed);
  }
}

TEST_F(InviteStoreTest, SecondConsumeKeepsTheFirstTime) {
  const std::string token = Create(1h);
  ASSERT_TRUE(loop_.Run(store_->Consume(token)));
  const auto first = ConsumedAt(token);
  ASSERT_TRUE(first.has_value());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(loop_.Run(store_->Consume(token)));
  EXPECT_EQ(ConsumedAt(token), first);

  // A token that was never issued is no error either.
  EXPECT_TRUE(loop_.Run(store_->Consume(std::string(64, 'f'))));
}

TEST_F(InviteStoreTest, DatabaseFailures) {
  const std::string token = Create(1h);
  pool_->Close();
  // Validate cannot tell an outage from a missing token.
  ExpectError(token, invite::ErrNotFound);

  auto consumed = loop_.Run(store_->Consume(token));
  ASSERT_FALSE(consumed.has_value());
  EXPECT_TRUE(consumed.error().text().starts_with("consume invite: ")) << consumed.error().text();

  auto created = loop_.Run(store_->Create("a@example.test", "abc", 1h));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().text().starts_with("insert invite: ")) << created.error().text();
}

TEST(InviteAddValidity, HoldsAtTheRepresentableRange) {
  const util::Time now = util::Clock::now();
  EXPECT_EQ(invite::AddValidity(now, 72h), now + 72h);
  EXPECT_EQ(invite::AddValidity(now, -72h), now - 72h);
  const auto far = invite::AddValidity(now, std::chrono::nanoseconds::max());
  EXPECT_GT(far, now + std::chrono::hours(24 * 365 * 200));
  EXPECT_EQ(far, std::chrono::floor<std::chrono::microseconds>(far));
}

}  // namespace
