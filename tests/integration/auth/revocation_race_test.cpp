// Sign-ins racing the changes that must end them: a sign-in held between
// reading the account and writing its session while the account is disabled
// or its factors are replaced must not come out with a live session.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <functional>

#include "admin/store.hpp"
#include "integration/auth/harness.hpp"
#include "recovery/store.hpp"

namespace {

using authtest::AuthTest;
namespace json = boost::json;
using postgres::Param;
using namespace std::chrono_literals;
using Step = std::function<boost::asio::awaitable<void>()>;

constexpr std::string_view kSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

class RevocationRaceTest : public AuthTest {
 protected:
  // Runs `signin` while a transaction of the test holds `lock_sql` (a row
  // lock the sign-in meets after it has read the account, before its session
  // row): once the sign-in waits on it, runs `revoke`; with revoke_waits the
  // revocation is expected to wait on the same lock, otherwise it runs to its
  // end. Then the lock is let go and both finish.
  void Race(std::string lock_sql, Param lock_param, Step signin, Step revoke, bool revoke_waits) {
    loop_.Await([](RevocationRaceTest* t, std::string lock_sql, Param lock_param, Step signin,
                   Step revoke, bool revoke_waits) -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto hold = co_await t->pool_->Begin();
      EXPECT_TRUE(hold.has_value());
      if (!hold) co_return;
      postgres::QueryOptions in_hold;
      in_hold.tx = hold->get();
      auto pid = co_await t->pool_->Query("SELECT pg_backend_pid()", postgres::Params(), in_hold);
      postgres::Params lock_params{lock_param};
      auto locked = co_await t->pool_->Query(lock_sql, std::move(lock_params), in_hold);
      EXPECT_TRUE(pid && locked && locked->size() == 1) << "the lock row is missing";
      const std::int64_t holder = (*pid)[0].Int(0).value();

      int done = 0;
      boost::asio::steady_timer finished(ex, boost::asio::steady_timer::time_point::max());
      auto spawn = [&](Step step) {
        boost::asio::co_spawn(ex, step(), [&](std::exception_ptr) {
          if (++done == 2) finished.cancel();
        });
      };
      spawn(std::move(signin));
      co_await t->WaitForWaiters(holder, 1);
      if (revoke_waits) {
        spawn(std::move(revoke));
        co_await t->WaitForWaiters(holder, 2);
      } else {
        co_await revoke();
        ++done;
      }
      hold->reset();  // rolls back: the lock is let go
      if (done < 2) {
        auto [ec] = co_await finished.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)ec;
      }
    }(this, std::move(lock_sql), std::move(lock_param), std::move(signin), std::move(revoke),
                                                   revoke_waits));
  }

  // Waits until n sessions of the database wait, directly or behind another
  // waiter, on a lock that holder has.
  boost::asio::awaitable<void> WaitForWaiters(std::int64_t holder, std::int64_t n) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 1000; ++i) {
      postgres::Params params{Param::Int(holder)};
      // A second waiter for the same row waits behind the first, not on the
      // holder directly: count everything the holder holds up, however.
      auto rows = co_await pool_->Query(
          "WITH RECURSIVE w(pid) AS (SELECT $1::int UNION SELECT a.pid FROM pg_stat_activity a, "
          "w WHERE w.pid = ANY(pg_blocking_pids(a.pid))) SELECT count(*) - 1 FROM w",
          std::move(params));
      if (rows && (*rows)[0].Int(0).value() >= n) co_return;
      boost::asio::steady_timer pause(ex, 10ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    ADD_FAILURE() << "nothing waited on the test's lock";
  }

  // The step that serves req into *res.
  Step Serving(http::Request req, http::Response* res) {
    return [this, req = std::move(req), res]() -> boost::asio::awaitable<void> {
      http::Request r = req;
      co_await handler_(r, *res);
    };
  }

  std::int64_t LiveSessions(std::int64_t id) {
    auto rows = Query(
        "SELECT count(*) FROM sessions WHERE user_id = $1 AND NOT revoked AND expires_at > now()",
        {Param::Int(id)});
    return rows ? rows.value()[0].Int(0).value() : -1;
  }

  void AddApp(std::int64_t id) {
    ASSERT_TRUE(Query("INSERT INTO totp_secrets (user_id, secret, verified) VALUES ($1, $2, true)",
                      {Param::Int(id), Param::Text(std::string(kSecret))}));
  }
};

constexpr std::string_view kLockPasskeys =
    "SELECT 1 FROM webauthn_credentials WHERE user_id = $1 FOR UPDATE";
constexpr std::string_view kLockApp = "SELECT 1 FROM totp_secrets WHERE user_id = $1 FOR UPDATE";

// The operator disables the account while a passkey or code sign-in runs.
TEST_F(RevocationRaceTest, DisableEndsASignInInFlight) {
  struct Case {
    std::string name;
    bool app;
  };
  for (const Case& c : {Case{"passkey", false}, Case{"app", true}}) {
    SCOPED_TRACE(c.name);
    Account a = NewActiveAccount();
    if (c.app) AddApp(a.id);
    http::Request signin;
    if (c.app) {
      signin = Post(
          "/auth/totp/login",
          json::serialize(json::object{{"email", a.email}, {"code", Code(std::string(kSecret))}}));
    } else {
      json::object begin = Body(LoginBegin(a.email));
      signin = LoginFinishRequest(begin, a.passkey);
    }
    http::Response res;
    Race(
        std::string(c.app ? kLockApp : kLockPasskeys), Param::Int(a.id),
        Serving(std::move(signin), &res),
        [&]() -> boost::asio::awaitable<void> {
          auto n = co_await admin::Store(pool_).Disable(a.id);
          EXPECT_TRUE(n.has_value()) << n.error().text();
        },
        /*revoke_waits=*/false);
    EXPECT_EQ(res.status, 401) << res.body;
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    EXPECT_EQ(LiveSessions(a.id), 0);
    EXPECT_EQ(Status(a.id), "disabled");
    auto texts = AuditTexts();
    EXPECT_EQ(texts.back(), "login_finish false account or factor changed during sign-in");
  }
}

// The owner uses a replacing recovery link while a thief signs in with the
// stolen passkey: the thief gets no session, and neither keeps one.
TEST_F(RevocationRaceTest, ReplacingRecoveryEndsAStolenPasskeySignInInFlight) {
  Account a = NewActiveAccount();
  auto link = loop_.Await(recovery::Store(pool_).Create(a.id, 1h, true, "test link"));
  ASSERT_TRUE(link.has_value()) << link.error().text();
  authtest::Passkey fresh;
  json::object reg = Body(RegisterBegin(a.email, *link));
  http::Request replace =
      Post("/auth/webauthn/register/finish", R"({"txn_id":)" + json::serialize(reg["txn_id"]) +
                                                 R"(,"response":)" + Attest(fresh.cred, reg) +
                                                 R"(,"invite_token":)" +
                                                 json::serialize(json::value(*link)) + "}");
  json::object begin = Body(LoginBegin(a.email));
  http::Response thief, owner;
  Race(std::string(kLockPasskeys), Param::Int(a.id),
       Serving(LoginFinishRequest(begin, a.passkey), &thief), Serving(std::move(replace), &owner),
       /*revoke_waits=*/true);
  EXPECT_EQ(owner.status, 200) << owner.body;
  EXPECT_EQ(thief.status, 401) << thief.body;
  EXPECT_EQ(LiveSessions(a.id), 0);
  EXPECT_EQ(Passkeys(a.id), 1);
}

}  // namespace
