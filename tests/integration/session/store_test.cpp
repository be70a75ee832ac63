/*
 * Checks that sessions survive a trip through a real database and that lookups find only live
 * ones. A test either saves a record through the store and reads it back, or inserts a row with
 * SQL to set up a state such as expired or revoked, then looks it up by ID. Store calls are
 * asynchronous, so loop_.Await runs each one to its end before the result is checked.
 */
#include "session/store.hpp"

#include <gtest/gtest.h>

#include "integration/session/harness.hpp"

namespace {

using postgres::Param;
using sessiontest::SessionHarness;

class SessionStoreTest : public SessionHarness {
 protected:
  session::Session Record(std::int64_t user_id) {
    // PostgreSQL timestamps keep microseconds, so finer clock ticks are cut off here; otherwise
    // comparing the whole record after a round trip could fail.
    const util::Time now =
        std::chrono::floor<std::chrono::microseconds>(util::Time(util::Clock::now()));
    session::Session s;
    s.id = session::GenerateID().value();
    s.user_id = user_id;
    s.created_at = now;
    s.expires_at = now + std::chrono::hours(1);
    s.ip = "2001:db8::1";
    s.user_agent = "Mozilla/5.0 (test)";
    return s;
  }

  // A row written directly, with expiry and revocation set by the database.
  std::string InsertRow(std::string_view expires_sql, bool revoked, bool null_client) {
    const std::string id = session::GenerateID().value();
    // expires_sql is joined into the text because it is an SQL expression, which a bound parameter
    // cannot carry. Within one statement now() is constant, so passing "now()" makes expires_at
    // equal to created_at.
    const std::string sql =
        "INSERT INTO sessions (id, user_id, created_at, expires_at, ip, user_agent, revoked) "
        "VALUES ($1, $2, now(), " +
        std::string(expires_sql) + ", " + (null_client ? "NULL, NULL" : "'192.0.2.1', 'ua'") +
        ", $3)";
    auto r = Query(sql, {Param::Text(id), Param::Int(1), Param::Bool(revoked)});
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return id;
  }
};

TEST_F(SessionStoreTest, CreateThenGetRoundTripsAndNeverStoresRevoked) {
  session::Session s = Record(42);
  s.revoked = true;
  ASSERT_TRUE(loop_.Await(sessions_->Create(s)));

  auto got = loop_.Await(sessions_->Get(s.id));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  s.revoked = false;
  EXPECT_EQ(*got, s);
}

TEST_F(SessionStoreTest, OnlyLiveRowsAreFound) {
  struct Case {
    std::string name;
    std::string id;
    bool live;
  };
  const std::vector<Case> cases = {
      {"live", InsertRow("now() + interval '1 hour'", false, false), true},
      {"expired by the database clock", InsertRow("now() - interval '1 millisecond'", false, false),
       false},
      {"expiring right now", InsertRow("now()", false, false), false},
      {"revoked", InsertRow("now() + interval '1 hour'", true, false), false},
      {"never issued", session::GenerateID().value(), false},
  };
  for (const auto& c : cases) {
    auto got = loop_.Await(sessions_->Get(c.id));
    if (c.live) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(session::ErrNotFound)) << c.name << ": " << got.error().text();
    }
  }
}

TEST_F(SessionStoreTest, NullClientFieldsComeBackEmpty) {
  const std::string id = InsertRow("now() + interval '1 hour'", false, true);
  auto got = loop_.Await(sessions_->Get(id));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->ip, "");
  EXPECT_EQ(got->user_agent, "");
  EXPECT_EQ(got->user_id, 1);
}

TEST_F(SessionStoreTest, FailuresAreWrappedWithTheStep) {
  session::Session s = Record(7);
  ASSERT_TRUE(loop_.Await(sessions_->Create(s)));
  auto dup = loop_.Await(sessions_->Create(s));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().text().starts_with("insert session: ")) << dup.error().text();
  EXPECT_EQ(dup.error().code(), postgres::kUniqueViolation);

  // A second pool is opened just to be closed, which leaves the fixture's own pool usable.
  auto closed = loop_.Await(postgres::Pool::New({}, testenv::PostgresDSN()));
  ASSERT_TRUE(closed.has_value());
  (*closed)->Close();
  session::Store broken(*closed);
  auto got = loop_.Await(broken.Get(s.id));
  ASSERT_FALSE(got.has_value());
  // An outage must stay distinct from a missing session.
  EXPECT_FALSE(got.error().Is(session::ErrNotFound));
  EXPECT_TRUE(got.error().text().starts_with("get session: ")) << got.error().text();
}

}  // namespace
