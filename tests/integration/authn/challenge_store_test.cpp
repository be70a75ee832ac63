// The ceremony store against a real Redis: each state is taken once, expires,
// and registration and login states never meet.
#include "authn/challenge_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "authn/txn_id.hpp"
#include "redis/client.hpp"
#include "support/testenv.hpp"

namespace authn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class ChallengeStoreTest : public testing::Test {
 protected:
  ChallengeStoreTest() : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {
    auto c = Run(redis::Client::New({}, testenv::RedisAddr(), testenv::RedisPassword()));
    if (c) {
      rdb_ = *c;
    } else {
      ADD_FAILURE() << c.error().text();
    }
  }
  ~ChallengeStoreTest() override {
    if (rdb_) rdb_->Close();
    work_.reset();
    thread_.join();
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    return asio::co_spawn(ctx_, std::move(task), asio::use_future).get();
  }

  static CeremonyState State() {
    CeremonyState s;
    s.challenge = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    s.rp_id = "example.com";
    s.user_id = std::string(32, '\x11');
    s.allowed_credentials = {"cred-1", std::string("\0\xff", 2)};
    return s;
  }

  static std::string Txn() { return NewTxnID().value(); }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<redis::Client> rdb_;
};

TEST_F(ChallengeStoreTest, StateIsTakenOnce) {
  ASSERT_TRUE(rdb_);
  auto store = NewChallengeStore(rdb_);
  std::string txn = Txn();
  ASSERT_TRUE(Run(store->Put("login", txn, State())).has_value());

  // Stored as the state's JSON under its key, as long as browsers are told
  // to wait (the options' timeout of 300 000 ms).
  std::string key = "webauthn:login:" + txn;
  auto raw = Run(rdb_->Do({"GET", key}));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->str, ToJSON(State()));
  auto ttl = Run(rdb_->Do({"TTL", key}));
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(ttl->integer, 290);
  EXPECT_LE(ttl->integer, 300);

  auto got = Run(store->Get("login", txn));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, State());
  auto again = Run(store->Get("login", txn));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrChallengeNotFound));
  EXPECT_EQ(again.error().text(), "challenge not found or expired");
}

TEST_F(ChallengeStoreTest, KindsAreKeptApart) {
  ASSERT_TRUE(rdb_);
  auto store = NewChallengeStore(rdb_);
  std::string txn = Txn();
  ASSERT_TRUE(Run(store->Put("register", txn, State())).has_value());
  auto wrong = Run(store->Get("login", txn));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(ErrChallengeNotFound));
  EXPECT_TRUE(Run(store->Get("register", txn)).has_value());
}

TEST_F(ChallengeStoreTest, StateExpires) {
  ASSERT_TRUE(rdb_);
  ChallengeStore store(rdb_, 1s);  // the 120 s expiry, shortened
  std::string txn = Txn();
  ASSERT_TRUE(Run(store.Put("register", txn, State())).has_value());
  auto deadline = std::chrono::steady_clock::now() + 5s;
  util::Result<CeremonyState> got = State();
  while (got.has_value() && std::chrono::steady_clock::now() < deadline) {
    // Look without taking, so that only expiry can remove the key.
    auto exists = Run(rdb_->Do({"EXISTS", ChallengeStore::Key("register", txn)}));
    ASSERT_TRUE(exists.has_value());
    if (exists->integer == 0) got = Run(store.Get("register", txn));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrChallengeNotFound));
}

TEST_F(ChallengeStoreTest, ConcurrentFinishesGetOneState) {
  ASSERT_TRUE(rdb_);
  auto store = NewChallengeStore(rdb_);
  std::string txn = Txn();
  ASSERT_TRUE(Run(store->Put("login", txn, State())).has_value());
  auto a = asio::co_spawn(ctx_, store->Get("login", txn), asio::use_future);
  auto b = asio::co_spawn(ctx_, store->Get("login", txn), asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_NE(ra.has_value(), rb.has_value());
  const auto& miss = ra.has_value() ? rb : ra;
  EXPECT_TRUE(!miss.has_value() && miss.error().Is(ErrChallengeNotFound));
}

TEST_F(ChallengeStoreTest, UndecodableStateIsAnErrorAndGone) {
  ASSERT_TRUE(rdb_);
  auto store = NewChallengeStore(rdb_);
  std::string txn = Txn();
  std::string key = ChallengeStore::Key("login", txn);
  ASSERT_TRUE(Run(rdb_->SetEX(key, "{not json", 120s)).has_value());
  auto got = Run(store->Get("login", txn));
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().Is(ErrChallengeNotFound));
  EXPECT_TRUE(got.error().text().starts_with("unmarshal session: ")) << got.error().text();
  auto exists = Run(rdb_->Do({"EXISTS", key}));
  ASSERT_TRUE(exists.has_value());
  EXPECT_EQ(exists->integer, 0);
}

TEST_F(ChallengeStoreTest, RedisFailuresArePrefixed) {
  ASSERT_TRUE(rdb_);
  auto store = NewChallengeStore(rdb_);
  rdb_->Close();
  auto put = Run(store->Put("login", Txn(), State()));
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().text().starts_with("redis set: ")) << put.error().text();
  auto get = Run(store->Get("login", Txn()));
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(get.error().text().starts_with("redis getdel: ")) << get.error().text();
  EXPECT_FALSE(get.error().Is(ErrChallengeNotFound));
}

}  // namespace
}  // namespace authn
