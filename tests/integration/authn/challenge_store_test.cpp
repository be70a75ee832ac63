// The ceremony store against a real Redis: each state is taken once, expires,
// and registration and login states never meet.
#include "authn/challenge_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "authn/txn_id.hpp"
#include "redis/client.hpp"
#include "support/matchers.hpp"
#include "support/run.hpp"
#include "support/testenv.hpp"

namespace authn {
namespace {

using ::testing::StartsWith;
using testsupport::FailsWith;
using testsupport::IsOk;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Works on a real Redis without clearing it: tests keep apart by using a new transaction id for
// their keys. If the connection fails, rdb_ stays null and the ASSERT at the start of each test
// ends it.
class ChallengeStoreTest : public testing::Test {
 protected:
  ChallengeStoreTest() {
    auto c = loop_.Await(redis::Client::New({}, testenv::RedisAddr(), testenv::RedisPassword()));
    if (c) {
      rdb_ = *c;
    } else {
      // A fatal assertion cannot be used in a constructor, so the failure is recorded and the
      // tests check rdb_ themselves.
      ADD_FAILURE() << c.error().text();
    }
  }
  ~ChallengeStoreTest() override {
    // In RedisFailuresArePrefixed the client is already closed by now, so Close() has to bear a
    // second call.
    if (rdb_) rdb_->Close();
  }

  static CeremonyState State() {
    CeremonyState s;
    s.challenge = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    s.rp_id = "example.com";
    s.user_id = std::string(32, '\x11');
    // The second id holds a zero byte and a byte that is not valid UTF-8, to show that ids survive
    // storage as JSON. Its length is given because the string would otherwise end at the zero
    // byte.
    s.allowed_credentials = {"cred-1", std::string("\0\xff", 2)};
    return s;
  }

  static std::string Txn() { return NewTxnID().value(); }

  // Declared before rdb_, so it exists when the constructor connects and is destroyed after the
  // client.
  testsupport::Loop loop_;
  std::shared_ptr<redis::Client> rdb_;
};

TEST_F(ChallengeStoreTest, StateIsTakenOnce) {
  ASSERT_TRUE(rdb_);
  auto store = NewChallengeStore(rdb_);
  std::string txn = Txn();
  ASSERT_THAT(loop_.Await(store->Put("login", txn, State())), IsOk());

  // Stored as the state's JSON under its key, as long as browsers are told
  // to wait (the options' timeout of 300 000 ms).
  std::string key = "webauthn:login:" + txn;
  // Read with a plain GET, which leaves the key in place for the store's own Get below.
  auto raw = loop_.Await(rdb_->Do({"GET", key}));
  ASSERT_THAT(raw, IsOk());
  EXPECT_EQ(raw->str, ToJSON(State()));
  auto ttl = loop_.Await(rdb_->Do({"TTL", key}));
  ASSERT_THAT(ttl, IsOk());
  // 300 000 ms are 300 seconds; the lower bound allows 10 seconds for a slow run.
  EXPECT_GT(ttl->integer, 290);
  EXPECT_LE(ttl->integer, 300);

  auto got = loop_.Await(store->Get("login", txn));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, State());
  auto again = loop_.Await(store->Get("login", txn));
  ASSERT_THAT(again, FailsWith(ErrChallengeNotFound));
  EXPECT_EQ(again.error().text(), "challenge not found or expired");
}

// Both kinds use the same transaction id. The failed login lookup must not remove the registration
// state, which the last line still takes.
TEST_F(ChallengeStoreTest, KindsAreKeptApart) {
  ASSERT_TRUE(rdb_);
  auto store = NewChallengeStore(rdb_);
  std::string txn = Txn();
  ASSERT_THAT(loop_.Await(store->Put("register", txn, State())), IsOk());
  auto wrong = loop_.Await(store->Get("login", txn));
  ASSERT_THAT(wrong, FailsWith(ErrChallengeNotFound));
  EXPECT_THAT(loop_.Await(store->Get("register", txn)), IsOk());
}

TEST_F(ChallengeStoreTest, StateExpires) {
  ASSERT_TRUE(rdb_);
  ChallengeStore store(rdb_, 1s);  // the 120 s expiry, shortened
  std::string txn = Txn();
  ASSERT_THAT(loop_.Await(store.Put("register", txn, State())), IsOk());
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Starts as a success so that the loop is entered. If the key outlives the 5-second deadline, it
  // is still a success and the final check fails.
  util::Result<CeremonyState> got = State();
  while (got.has_value() && std::chrono::steady_clock::now() < deadline) {
    // Look without taking, so that only expiry can remove the key.
    auto exists = loop_.Await(rdb_->Do({"EXISTS", ChallengeStore::Key("register", txn)}));
    ASSERT_THAT(exists, IsOk());
    if (exists->integer == 0) got = loop_.Await(store.Get("register", txn));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_THAT(got, FailsWith(ErrChallengeNotFound));
}

TEST_F(ChallengeStoreTest, ConcurrentFinishesGetOneState) {
  ASSERT_TRUE(rdb_);
  auto store = NewChallengeStore(rdb_);
  std::string txn = Txn();
  ASSERT_THAT(loop_.Await(store->Put("login", txn, State())), IsOk());
  // Both lookups are started before either is awaited. The futures are waited for on this thread,
  // so the loop must be running on another.
  auto a = asio::co_spawn(loop_.io(), store->Get("login", txn), asio::use_future);
  auto b = asio::co_spawn(loop_.io(), store->Get("login", txn), asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  // Exactly one may have the state. Reading and deleting in two steps could give it to both.
  EXPECT_NE(ra.has_value(), rb.has_value());
  const auto& miss = ra.has_value() ? rb : ra;
  EXPECT_TRUE(!miss.has_value() && miss.error().Is(ErrChallengeNotFound));
}

TEST_F(ChallengeStoreTest, UndecodableStateIsAnErrorAndGone) {
  ASSERT_TRUE(rdb_);
  auto store = NewChallengeStore(rdb_);
  std::string txn = Txn();
  std::string key = ChallengeStore::Key("login", txn);
  // Written past the store, which would not produce broken JSON itself.
  ASSERT_THAT(loop_.Await(rdb_->SetEX(key, "{not json", 120s)), IsOk());
  auto got = loop_.Await(store->Get("login", txn));
  ASSERT_FALSE(got.has_value());
  // Damaged data is reported as such and not as an expired challenge. The key is gone all the
  // same, since it is removed before the text is decoded.
  EXPECT_FALSE(got.error().Is(ErrChallengeNotFound));
  EXPECT_TRUE(got.error().text().starts_with("unmarshal session: ")) << got.error().text();
  auto exists = loop_.Await(rdb_->Do({"EXISTS", key}));
  ASSERT_THAT(exists, IsOk());
  EXPECT_EQ(exists->integer, 0);
}

TEST_F(ChallengeStoreTest, RedisFailuresArePrefixed) {
  ASSERT_TRUE(rdb_);
  auto store = NewChallengeStore(rdb_);
  // Closed after the store was built, so the failures arise in Put and Get themselves.
  rdb_->Close();
  auto put = loop_.Await(store->Put("login", Txn(), State()));
  ASSERT_THAT(put, FailsWith(StartsWith("redis set: ")));
  auto get = loop_.Await(store->Get("login", Txn()));
  ASSERT_THAT(get, FailsWith(StartsWith("redis getdel: ")));
  // An outage must stay distinct from a missing challenge, or callers would tell people that their
  // attempt had expired.
  EXPECT_FALSE(get.error().Is(ErrChallengeNotFound));
}

}  // namespace
}  // namespace authn
