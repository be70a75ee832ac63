// /whoami reads the session, the account and its roles in one statement.
// When that statement fails, the reply and the log must be exactly those of
// the step-by-step reads: each case breaks one table for one pool only (its
// search_path puts a failing view of that table first) and serves the same
// request through both forms of the middleware.
#include <gtest/gtest.h>

#include "integration/session/harness.hpp"
#include "server/session_handlers.hpp"
#include "session/middleware.hpp"

namespace {

using postgres::Param;
using sessiontest::SessionHarness;

class WhoamiOneTripTest : public SessionHarness {
 protected:
  // A pool whose unqualified `table` is a view that fails on every row.
  std::shared_ptr<postgres::Pool> PoolWithBroken(const std::string& table) {
    const std::string schema = "whoami_broken_" + table;
    EXPECT_TRUE(Query("CREATE SCHEMA IF NOT EXISTS " + schema));
    EXPECT_TRUE(Query("CREATE OR REPLACE VIEW " + schema + "." + table +
                      " AS SELECT * FROM public." + table +
                      " WHERE 1 / (length(ctid::text) - length(ctid::text)) = 0"));
    std::string dsn = testenv::PostgresDSN();
    dsn += (dsn.find('?') == std::string::npos ? "?" : "&");
    dsn += "options=-c%20search_path%3D" + schema + "%2Cpublic";
    auto pool = loop_.Await(postgres::Pool::New({}, dsn));
    EXPECT_TRUE(pool.has_value()) << pool.error().text();
    return pool.value_or(nullptr);
  }

  http::Handler Whoami(std::shared_ptr<postgres::Pool> pool, bool with_holder) {
    auto store = std::make_shared<const session::Store>(pool);
    auto users = std::make_shared<const user::Store>(pool);
    return session::Middleware(store, sessiontest::kKey, log_, "",
                               with_holder)(server::RequireSession(server::Whoami(users, log_)));
  }
};

TEST_F(WhoamiOneTripTest, FailuresAnswerAsTheStepByStepReads) {
  user::User u = NewUser("trip");
  ASSERT_TRUE(
      Query("INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles "
            "WHERE name = 'player'",
            {Param::Int(u.id)}));
  const std::string cookie = NewSession(u.id);

  struct Case {
    const char* broken;  // table whose reads fail; "" for none
    int status;
    const char* log;  // the one record the request leaves, "" for none
  };
  const Case cases[] = {
      {"", 200, ""},
      {"users", 500, R"("msg":"user lookup failed")"},
      {"roles", 500, R"("msg":"roles lookup failed")"},
      {"user_roles", 500, R"("msg":"roles lookup failed")"},
      // Whether the session lives is unknown: no 401, the cookie stays.
      {"sessions", 503, R"("msg":"session lookup failed")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("broken: ") + c.broken);
    auto pool = *c.broken ? PoolWithBroken(c.broken) : pool_;
    ASSERT_NE(pool, nullptr);
    http::Response replies[2];
    std::vector<std::string> logs[2];
    for (bool with_holder : {false, true}) {
      sink_.Clear();
      replies[with_holder] = Serve(Whoami(pool, with_holder), Get("/whoami", cookie));
      for (std::string line : sink_.Lines()) {  // all but the time stamp must agree
        const auto t = line.find(R"("time":")");
        if (t != std::string::npos) line.erase(t, line.find('"', t + 8) + 2 - t);
        logs[with_holder].push_back(std::move(line));
      }
    }
    if (pool != pool_) pool->Close();
    EXPECT_EQ(replies[1].status, c.status);
    EXPECT_EQ(replies[1].status, replies[0].status);
    EXPECT_EQ(replies[1].body, replies[0].body);
    EXPECT_EQ(replies[1].headers.Values("Set-Cookie"), replies[0].headers.Values("Set-Cookie"));
    EXPECT_EQ(logs[1], logs[0]);
    if (*c.log) {
      ASSERT_EQ(logs[1].size(), 1u);
      EXPECT_NE(logs[1][0].find(c.log), std::string::npos) << logs[1][0];
    } else {
      EXPECT_TRUE(logs[1].empty());
      EXPECT_NE(replies[1].body.find(R"("roles":["player"])"), std::string::npos)
          << replies[1].body;
    }
  }
}

}  // namespace
