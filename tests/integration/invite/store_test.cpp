/*
 * Checks invite::Store against a real PostgreSQL database: creating, validating and consuming
 * invitations, their expiry, and the groups they pass on. The tests run the store's coroutines to
 * completion on the fixture's loop_ and query the tables directly for what the store does not
 * report. Rows can outlive a test, so names that must be unique get a random tag.
 */
#include "invite/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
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

using ::testing::StartsWith;
using testsupport::FailsWith;
using testsupport::IsOk;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using postgres::Param;

class InviteStoreTest : public testsupport::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // store would be built on a pool that may not exist.
    if (HasFatalFailure()) return;
    store_.emplace(invite::NewStore(pool_));
  }

  // Returns an empty token on failure. It uses EXPECT because ASSERT returns without a value and
  // does not compile here.
  std::string Create(std::chrono::nanoseconds validity) {
    auto created = loop_.Await(store_->Create("someone@example.test", "someone", {}, validity));
    EXPECT_THAT(created, IsOk());
    return created ? created->token : "";
  }

  // Reads the column directly, since Validate answers a consumed token with an error. A null
  // column gives nullopt; so does an absent row, but that also records a failure. The coroutine
  // takes the pool and token as parameters, which are kept in its frame, and not as captures.
  std::optional<util::Time> ConsumedAt(const std::string& token) {
    auto rows = loop_.Await([](std::shared_ptr<postgres::Pool> pool,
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

  // A failed ASSERT leaves only this helper; the calling test goes on.
  void ExpectError(const std::string& token, const util::ErrorKind& want) {
    auto got = loop_.Await(store_->Validate(token));
    ASSERT_THAT(got, FailsWith(want)) << "token " << token << " validated";
  }

  // Optional because the store can be built only once SetUp has a pool.
  std::optional<invite::Store> store_;
};

TEST_F(InviteStoreTest, ValidInvitationKeepsWhatWasPassed) {
  const auto before = util::Clock::now();
  auto created = loop_.Await(store_->Create("  Mixed@Example.COM ", "Some_User", {}, 72h));
  ASSERT_THAT(created, IsOk());
  const std::string* token = &created->token;
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;

  auto inv = loop_.Await(store_->Validate(*token));
  ASSERT_THAT(inv, IsOk());
  EXPECT_EQ(inv->token, *token);
  EXPECT_EQ(inv->email, "  Mixed@Example.COM ");
  EXPECT_EQ(inv->username, "Some_User");
  EXPECT_EQ(inv->expires_at - inv->created_at, 72h);
  // PostgreSQL stores microseconds, so the stored time can lie a fraction before the finer clock
  // reading; rounding that down keeps the comparison valid.
  EXPECT_GE(inv->created_at, std::chrono::floor<std::chrono::microseconds>(before));
  EXPECT_LE(inv->created_at, util::Clock::now());
  EXPECT_FALSE(inv->consumed_at.has_value());
}

TEST_F(InviteStoreTest, TokensAreDistinct) {
  const std::string a = Create(1h);
  const std::string b = Create(1h);
  EXPECT_NE(a, b);
}

// With zero validity the expiry equals the creation time, so an invitation is already expired at
// its expiry instant and not just after it.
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
  // This token is both expired and, after Consume, consumed. Consume accepts it, and Validate then
  // reports the consumption.
  const std::string expired = Create(-1h);
  for (const std::string& token : {valid, expired}) {
    ASSERT_THAT(loop_.Await(store_->Consume(token)), IsOk());
    ExpectError(token, invite::ErrConsumed);
  }
}

TEST_F(InviteStoreTest, SecondConsumeKeepsTheFirstTime) {
  const std::string token = Create(1h);
  ASSERT_THAT(loop_.Await(store_->Consume(token)), IsOk());
  const auto first = ConsumedAt(token);
  ASSERT_THAT(first, IsOk());
  // Makes sure that a second write would store a visibly different time.
  std::this_thread::sleep_for(20ms);
  ASSERT_THAT(loop_.Await(store_->Consume(token)), IsOk());
  EXPECT_EQ(ConsumedAt(token), first);

  // A token that was never issued is no error either.
  EXPECT_THAT(loop_.Await(store_->Consume(std::string(64, 'f'))), IsOk());
}

TEST_F(InviteStoreTest, DatabaseFailures) {
  const std::string token = Create(1h);
  // A closed pool makes each later query fail, standing in for an outage.
  pool_->Close();
  // Validate cannot tell an outage from a missing token.
  ExpectError(token, invite::ErrNotFound);

  auto consumed = loop_.Await(store_->Consume(token));
  ASSERT_THAT(consumed, FailsWith(StartsWith("consume invite: ")));

  auto created = loop_.Await(store_->Create("a@example.test", "abc", {}, 1h));
  ASSERT_THAT(created, FailsWith(StartsWith("insert invite: ")));
}

TEST_F(InviteStoreTest, GroupsGoToTheAccountTheInvitationMade) {
  const std::string tag = util::HexEncode(util::RandomBytes(4).value());
  const std::string group = "inv-" + tag;
  ASSERT_THAT(Query("INSERT INTO roles (name) VALUES ($1)", {Param::Text(group)}), IsOk());

  // One unknown group is enough to refuse the invitation even though the other exists. The call
  // itself succeeds: the refusal shows as an empty token and the list of unknown names, and no row
  // is written.
  auto unknown =
      loop_.Await(store_->Create("x@example.test", "x" + tag, {group, "none-" + tag}, 1h));
  ASSERT_THAT(unknown, IsOk());
  EXPECT_EQ(unknown->token, "");
  EXPECT_EQ(unknown->unknown_groups, std::vector<std::string>{"none-" + tag});
  auto stored = Query("SELECT count(*) FROM registration_invites WHERE username = $1",
                      {Param::Text("x" + tag)});
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ((*stored)[0].Int(0).value(), 0);

  // The gateway makes the account with the username as given and the
  // address normalised; an account with the name but another address is
  // someone else's and gets nothing.
  const auto groups_after_consume = [&](const std::string& invited, const std::string& held) {
    const std::string name = "U" + util::HexEncode(util::RandomBytes(4).value());
    // The group is given twice, and the expected count of 1 below shows that the duplicate does
    // not add a second membership.
    auto created = loop_.Await(store_->Create(invited, name, {group, group}, 1h));
    EXPECT_THAT(created, IsOk());
    auto uid = Query(
        "INSERT INTO users (email, username, username_ci, webauthn_handle) "
        "VALUES ($1, $2, lower($2), sha256(convert_to($2, 'UTF8'))) RETURNING id",
        {Param::Text(held), Param::Text(name)});
    EXPECT_THAT(uid, IsOk());
    EXPECT_THAT(loop_.Await(store_->Consume(created->token)), IsOk());
    auto n = Query("SELECT count(*) FROM user_roles WHERE user_id = $1",
                   {Param::Int((*uid)[0].Int(0).value())});
    // -1 marks a failed query and matches neither expected count.
    return n ? (*n)[0].Int(0).value() : -1;
  };
  // Trimmed and in lower case, the invited address equals the account's, so the group is granted.
  // In the second call the addresses differ and nothing is.
  EXPECT_EQ(
      groups_after_consume(" Mixed-" + tag + "@Example.TEST\t", "mixed-" + tag + "@example.test"),
      1);
  EXPECT_EQ(groups_after_consume("a-" + tag + "@example.test", "b-" + tag + "@example.test"), 0);
}

TEST(InviteAddValidity, HoldsAtTheRepresentableRange) {
  const util::Time now = util::Clock::now();
  EXPECT_EQ(invite::AddValidity(now, 72h), now + 72h);
  EXPECT_EQ(invite::AddValidity(now, -72h), now - 72h);
  // The largest nanosecond count is about 292 years. The sum has to stay far in the future and not
  // wrap into the past.
  const auto far = invite::AddValidity(now, std::chrono::nanoseconds::max());
  EXPECT_GT(far, now + std::chrono::hours(24 * 365 * 200));
  // Whole microseconds are what PostgreSQL can hold, so the limit survives storing unchanged.
  EXPECT_EQ(far, std::chrono::floor<std::chrono::microseconds>(far));
}

}  // namespace
