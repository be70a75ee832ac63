/*
 * Exercises the store of TOTP secrets against a real database: one secret per account, with a flag
 * telling whether it has been verified. Tests enrol through CreateOrUpdate, flip the flag with
 * MarkVerified and read both back, using direct SQL where the store does not show the row count or
 * creation time. The fixture gives each test a new account, so tests do not meet each other's
 * rows. Closing the pool stands for a lost database and comes last in a test, since store calls
 * fail from then on.
 */
#include "totp/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/matchers.hpp"
#include "support/postgres.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace {

using testsupport::FailsWith;
using testsupport::IsOk;

namespace asio = boost::asio;
using postgres::Param;

class TOTPStoreTest : public testsupport::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below would go on without a working pool.
    if (HasFatalFailure()) return;
    store_.emplace(totp::NewStore(pool_));
    user_id_ = NewUser();
  }

  // An account row made directly, as the user store would.
  std::int64_t NewUser() {
    // Eight random bytes give a 16-digit tag, so repeated runs on one database do not collide on
    // e-mail or username.
    const std::string tag = util::HexEncode(util::RandomBytes(8).value());
    auto rows = Query(
        "INSERT INTO users (email, username, username_ci, webauthn_handle) "
        "VALUES ($1, $2, $3, $4) RETURNING id",
        {Param::Text("totp-" + tag + "@example.test"), Param::Text("Totp" + tag),
         Param::Text("totp" + tag), Param::Bytes(util::RandomBytes(32).value())});
    EXPECT_THAT(rows, IsOk());
    // ASSERT macros need a void function, so a failed insert is recorded as non-fatal and 0 is
    // returned in place of an ID.
    if (!rows || rows->empty()) return 0;
    return (*rows)[0].Int(0).value();
  }

  std::int64_t RowCount(std::int64_t user_id) {
    auto rows =
        Query("SELECT count(*) FROM totp_secrets WHERE user_id = $1", {Param::Int(user_id)});
    EXPECT_THAT(rows, IsOk());
    // A failed query gives -1, which no real count can equal, so the caller's comparison fails
    // too.
    return rows ? (*rows)[0].Int(0).value() : -1;
  }

  // Loops that pool connections may be bound to; they outlive the pool's Close.
  std::vector<std::unique_ptr<testsupport::Loop>> extra_loops_;
  // Optional because the store needs pool_, which is ready only once the base SetUp has run.
  std::optional<totp::Store> store_;
  std::int64_t user_id_ = 0;
};

TEST_F(TOTPStoreTest, AccountWithoutSecret) {
  auto secret = loop_.Await(store_->GetSecret(user_id_));
  ASSERT_THAT(secret, FailsWith(totp::ErrNoSecret));

  auto verified = loop_.Await(store_->HasVerified(user_id_));
  // Without a row the answer is an error and not false, so "never enrolled" differs from "enrolled
  // but unverified".
  ASSERT_THAT(verified, FailsWith(totp::ErrNoSecret));

  // Marking nothing is not an error and creates nothing.
  EXPECT_THAT(loop_.Await(store_->MarkVerified(user_id_)), IsOk());
  EXPECT_EQ(RowCount(user_id_), 0);
}

TEST_F(TOTPStoreTest, EnrolVerifyAndReplace) {
  ASSERT_THAT(loop_.Await(store_->CreateOrUpdate(user_id_, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")),
              IsOk());
  EXPECT_EQ(loop_.Await(store_->GetSecret(user_id_)).value(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_FALSE(loop_.Await(store_->HasVerified(user_id_)).value());

  ASSERT_THAT(loop_.Await(store_->MarkVerified(user_id_)), IsOk());
  EXPECT_TRUE(loop_.Await(store_->HasVerified(user_id_)).value());

  // Age the row, then enrol again: one row, the new secret, unverified, and a
  // fresh creation time from the database clock.
  ASSERT_TRUE(
      Query("UPDATE totp_secrets SET created_at = '2001-01-01T00:00:00Z' "
            "WHERE user_id = $1",
            {Param::Int(user_id_)}));
  ASSERT_THAT(loop_.Await(store_->CreateOrUpdate(user_id_, "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB")),
              IsOk());
  EXPECT_EQ(RowCount(user_id_), 1);
  EXPECT_EQ(loop_.Await(store_->GetSecret(user_id_)).value(), "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
  EXPECT_FALSE(loop_.Await(store_->HasVerified(user_id_)).value());
  // The age is judged by the database's own now(), so a clock difference with the test machine
  // does not matter. The 2001 date set above would fail this check if re-enrolment kept the old
  // created_at.
  auto fresh = Query(
      "SELECT created_at > now() - interval '1 minute' FROM totp_secrets "
      "WHERE user_id = $1",
      {Param::Int(user_id_)});
  ASSERT_THAT(fresh, IsOk());
  EXPECT_TRUE((*fresh)[0].Bool(0).value());

  // Other accounts are untouched.
  const std::int64_t other = NewUser();
  ASSERT_THAT(loop_.Await(store_->CreateOrUpdate(other, "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC")),
              IsOk());
  // Verifying the second account would also flip the first one's flag if the update were not
  // limited by user_id.
  ASSERT_THAT(loop_.Await(store_->MarkVerified(other)), IsOk());
  EXPECT_FALSE(loop_.Await(store_->HasVerified(user_id_)).value());
  EXPECT_EQ(loop_.Await(store_->GetSecret(user_id_)).value(), "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
}

TEST_F(TOTPStoreTest, ConcurrentEnrolmentsLeaveOneRow) {
  std::vector<std::future<util::Result<void>>> runs;
  std::vector<std::string> secrets;
  // Eight distinct secrets, 32 times "A" up to 32 times "H", so the surviving row can be matched
  // to one of the calls.
  for (char c = 'A'; c < 'A' + 8; ++c) secrets.emplace_back(32, c);
  // Separate loops, like separate server threads, all on the one pool.
  for (const auto& s : secrets) {
    extra_loops_.push_back(std::make_unique<testsupport::Loop>());
    // The loop pointer is taken now, on this thread, because extra_loops_ may reallocate while
    // earlier tasks run. The Loop objects stay put, since the vector moves only the unique_ptrs.
    runs.push_back(std::async(std::launch::async, [&, s, loop = extra_loops_.back().get()] {
      return loop->Await(store_->CreateOrUpdate(user_id_, s));
    }));
  }
  // get() waits for its task, so all eight writes have finished before the rows are counted.
  for (auto& r : runs) {
    auto got = r.get();
    EXPECT_THAT(got, IsOk());
  }
  EXPECT_EQ(RowCount(user_id_), 1);
  const std::string stored = loop_.Await(store_->GetSecret(user_id_)).value();
  // Which call wins is up to timing, so any of the eight secrets is accepted.
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), stored), secrets.end()) << stored;
}

// The two reads in one round trip answer as each does alone: no secret,
// unverified, verified, and no database.
TEST_F(TOTPStoreTest, SecretAndVerifiedTogetherAnswerAsApart) {
  auto same = [&](const char* what) {
    SCOPED_TRACE(what);
    auto both = loop_.Await(store_->GetSecretAndVerified(user_id_));
    auto secret = loop_.Await(store_->GetSecret(user_id_));
    auto verified = loop_.Await(store_->HasVerified(user_id_));
    // Presence is compared first: only when both sides agree can the code below read a value or an
    // error from each. A failed ASSERT here leaves just this lambda, and the next state is still
    // tried.
    ASSERT_EQ(both.secret.has_value(), secret.has_value());
    ASSERT_EQ(both.verified.has_value(), verified.has_value());
    if (secret) {
      EXPECT_EQ(*both.secret, *secret);
    } else {
      EXPECT_EQ(both.secret.error().text(), secret.error().text());
      EXPECT_EQ(both.secret.error().Is(totp::ErrNoSecret), secret.error().Is(totp::ErrNoSecret));
    }
    if (verified) {
      EXPECT_EQ(*both.verified, *verified);
    } else {
      EXPECT_EQ(both.verified.error().text(), verified.error().text());
    }
  };
  same("no secret");
  ASSERT_THAT(loop_.Await(store_->CreateOrUpdate(user_id_, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")),
              IsOk());
  same("unverified");
  ASSERT_THAT(loop_.Await(store_->MarkVerified(user_id_)), IsOk());
  same("verified");
  pool_->Close();
  same("pool closed");
}

TEST_F(TOTPStoreTest, DatabaseErrorsComeBackUnchanged) {
  // No such account: the foreign key refuses the row, and its SQLSTATE survives.
  auto r = loop_.Await(store_->CreateOrUpdate(-1, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "23503") << r.error().text();

  pool_->Close();
  auto closed = loop_.Await(store_->GetSecret(user_id_));
  ASSERT_FALSE(closed.has_value());
  // A lost database must not read as an account that has no secret.
  EXPECT_FALSE(closed.error().Is(totp::ErrNoSecret));
  EXPECT_FALSE(loop_.Await(store_->HasVerified(user_id_)).has_value());
}

}  // namespace
