#include "totp/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/testenv.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace {

namespace asio = boost::asio;
using postgres::Param;

// An event loop on its own thread, like one of the server's loops; tests hand
// coroutines to it and wait for their results.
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

class TOTPStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dsn = testenv::PostgresDSN();
    ASSERT_FALSE(dsn.empty());
    auto pool = loop_.Run(postgres::Pool::New({}, dsn));
    ASSERT_TRUE(pool.has_value()) << pool.error().text();
    pool_ = *pool;
    store_.emplace(totp::NewStore(pool_));
    user_id_ = NewUser();
  }
  void TearDown() override {
    if (pool_) pool_->Close();
  }

  // An account row made directly, as the user store would.
  std::int64_t NewUser() {
    const std::string tag = util::HexEncode(util::RandomBytes(8).value());
    auto rows = Query(
        "INSERT INTO users (email, username, username_ci, webauthn_handle) "
        "VALUES ($1, $2, $3, $4) RETURNING id",
        {Param::Text("totp-" + tag + "@example.test"), Param::Text("Totp" + tag),
         Param::Text("totp" + tag), Param::Bytes(util::RandomBytes(32).value())});
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    if (!rows || rows->empty()) return 0;
    return (*rows)[0].Int(0).value();
  }

  util::Result<postgres::Rows> Query(std::string sql, postgres::Params params) {
    return loop_.Run([](std::shared_ptr<postgres::Pool> pool, std::string sql,
                        postgres::Params params) -> asio::awaitable<util::Result<postgres::Rows>> {
      co_return co_await pool->Query(sql, std::move(params));
    }(pool_, std::move(sql), std::move(params)));
  }

  std::int64_t RowCount(std::int64_t user_id) {
    auto rows =
        Query("SELECT count(*) FROM totp_secrets WHERE user_id = $1", {Param::Int(user_id)});
    EXPECT_TRUE(rows.has_value());
    return rows ? (*rows)[0].Int(0).value() : -1;
  }

  Loop loop_;
  // Loops that pool connections may be bound to; they outlive the pool's Close.
  std::vector<std::unique_ptr<Loop>> extra_loops_;
  std::shared_ptr<postgres::Pool> pool_;
  std::optional<totp::Store> store_;
  std::int64_t user_id_ = 0;
};

TEST_F(TOTPStoreTest, AccountWithoutSecret) {
  auto secret = loop_.Run(store_->GetSecret(user_id_));
  ASSERT_FALSE(secret.has_value());
  EXPECT_TRUE(secret.error().Is(totp::ErrNoSecret));

  auto verified = loop_.Run(store_->HasVerified(user_id_));
  ASSERT_FALSE(verified.has_value());
  EXPECT_TRUE(verified.error().Is(totp::ErrNoSecret));

  // Marking nothing is not an error and creates nothing.
  EXPECT_TRUE(loop_.Run(store_->MarkVerified(user_id_)).has_value());
  EXPECT_EQ(RowCount(user_id_), 0);
}

TEST_F(TOTPStoreTest, EnrolVerifyAndReplace) {
  ASSERT_TRUE(loop_.Run(store_->CreateOrUpdate(user_id_, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")));
  EXPECT_EQ(loop_.Run(store_->GetSecret(user_id_)).value(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_FALSE(loop_.Run(store_->HasVerified(user_id_)).value());

  ASSERT_TRUE(loop_.Run(store_->MarkVerified(user_id_)));
  EXPECT_TRUE(loop_.Run(store_->HasVerified(user_id_)).value());

  // Age the row, then enrol again: one row, the new secret, unverified, and a
  // fresh creation time from the database clock.
  ASSERT_TRUE(
      Query("UPDATE totp_secrets SET created_at = '2001-01-01T00:00:00Z' "
            "WHERE user_id = $1",
            {Param::Int(user_id_)}));
  ASSERT_TRUE(loop_.Run(store_->CreateOrUpdate(user_id_, "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB")));
  EXPECT_EQ(RowCount(user_id_), 1);
  EXPECT_EQ(loop_.Run(store_->GetSecret(user_id_)).value(), "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
  EXPECT_FALSE(loop_.Run(store_->HasVerified(user_id_)).value());
  auto fresh = Query(
      "SELECT created_at > now() - interval '1 minute' FROM totp_secrets "
      "WHERE user_id = $1",
      {Param::Int(user_id_)});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE((*fresh)[0].Bool(0).value());

  // Other accounts are untouched.
  const std::int64_t other = NewUser();
  ASSERT_TRUE(loop_.Run(store_->CreateOrUpdate(other, "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC")));
  ASSERT_TRUE(loop_.Run(store_->MarkVerified(other)));
  EXPECT_FALSE(loop_.Run(store_->HasVerified(user_id_)).value());
  EXPECT_EQ(loop_.Run(store_->GetSecret(user_id_)).value(), "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
}

TEST_F(TOTPStoreTest, ConcurrentEnrolmentsLeaveOneRow) {
  std::vector<std::future<util::Result<void>>> runs;
  std::vector<std::string> secrets;
  for (char c = 'A'; c < 'A' + 8; ++c) secrets.emplace_back(32, c);
  // Separate loops, like separate server threads, all on the one pool.
  for (const auto& s : secrets) {
    extra_loops_.push_back(std::make_unique<Loop>());
    runs.push_back(std::async(std::launch::async, [&, s, loop = extra_loops_.back().get()] {
      return loop->Run(store_->CreateOrUpdate(user_id_, s));
    }));
  }
  for (auto& r : runs) {
    auto got = r.get();
    EXPECT_TRUE(got.has_value()) << got.error().text();
  }
  EXPECT_EQ(RowCount(user_id_), 1);
  const std::string stored = loop_.Run(store_->GetSecret(user_id_)).value();
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), stored), secrets.end()) << stored;
}

TEST_F(TOTPStoreTest, DatabaseErrorsComeBackUnchanged) {
  // No such account: the foreign key refuses the row, and its SQLSTATE survives.
  auto r = loop_.Run(store_->CreateOrUpdate(-1, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "23503") << r.error().text();

  pool_->Close();
  auto closed = loop_.Run(store_->GetSecret(user_id_));
  ASSERT_FALSE(closed.has_value());
  EXPECT_FALSE(closed.error().Is(totp::ErrNoSecret));
  EXPECT_FALSE(loop_.Run(store_->HasVerified(user_id_)).has_value());
}

}  // namespace
