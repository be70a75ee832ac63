// /whoami reads the session, the account and its roles in one statement,
// once: when any part of it fails, whether the session lives is unknown, so
// the request gets the outage reply at once (no second look-up that would
// double the wait in a stall) and keeps its cookie. Each case breaks one
// table for one pool only (its search_path puts a failing view of that
// table first).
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

  http::Handler Whoami(std::shared_ptr<postgres::Pool> pool) {
    auto store = std::make_shared<const session::Store>(pool);
    return session::Middleware(store, sessiontest::kKey, log_,
                               "")(server::RequireSession(server::Whoami()));
  }
};

TEST_F(WhoamiOneTripTest, AFailedReadIsAnOutageOnce) {
  user::User u = NewUser("trip");
  ASSERT_TRUE(
      Query("INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles "
            "WHERE name = 'player'",
            {Param::Int(u.id)}));
  const std::string cookie = NewSession(u.id);

  for (const char* broken : {"", "users", "roles", "user_roles", "sessions"}) {
    SCOPED_TRACE(std::string("broken: ") + broken);
    auto pool = *broken ? PoolWithBroken(broken) : pool_;
    ASSERT_NE(pool, nullptr);
    sink_.Clear();
    http::Response res = Serve(Whoami(pool), Get("/whoami", cookie));
    if (pool != pool_) pool->Close();
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    if (!*broken) {
      EXPECT_EQ(res.status, 200);
      EXPECT_NE(res.body.find(R"("roles":["player"])"), std::string::npos) << res.body;
      EXPECT_TRUE(sink_.Lines().empty());
      continue;
    }
    EXPECT_EQ(res.status, 503) << res.body;
    EXPECT_EQ(res.headers.Get("Retry-After"), "5");
    ASSERT_EQ(sink_.Lines().size(), 1u) << sink_.Joined();
    EXPECT_NE(sink_.Lines()[0].find(R"("msg":"session lookup failed")"), std::string::npos);
  }
}

}  // namespace
