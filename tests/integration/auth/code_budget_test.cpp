// The budget of wrong authenticator-app codes: no code is judged without it,
// a stranger spending it locks out only their own network up to an
// account-wide ceiling, a recovery link neither spends nor obeys it, and the
// account's audit says what happened.
#include "harness.hpp"
#include "recovery/store.hpp"
#include "server/auth.hpp"
#include "totp/secret.hpp"
#include "totp/store.hpp"
#include "user/names.hpp"

namespace {

using authtest::AuthTest;
using authtest::json::object;
using postgres::Param;
using namespace std::chrono_literals;

class CodeBudgetTest : public AuthTest {
 protected:
  struct AppAccount {
    std::int64_t id = 0;
    std::string email;
    std::string secret;
  };
  // An account with an authenticator-app secret written to the stores
  // directly, so that no time step is used up yet.
  AppAccount NewAppAccount(std::string_view status, bool verified) {
    totp::Store secrets(pool_);
    AppAccount a;
    a.email = NewEmail("budget");
    auto u = loop_.Await(users_->Create(a.email, NewUsername()));
    EXPECT_TRUE(u.has_value());
    a.id = u.value_or(user::User{}).id;
    a.secret = totp::GenerateSecret(a.email, "Vantrel").value().secret;
    EXPECT_TRUE(loop_.Await(secrets.CreateOrUpdate(a.id, a.secret)).has_value());
    if (verified) EXPECT_TRUE(loop_.Await(secrets.MarkVerified(a.id)).has_value());
    EXPECT_TRUE(loop_.Await(users_->SetStatus(a.id, user::ParseStatus(status))).has_value());
    return a;
  }

  // The account's audit rows as "type ok detail", whatever the address.
  std::vector<std::string> AccountAudit(std::int64_t id) {
    auto rows = Query("SELECT type, ok, detail FROM auth_events WHERE user_id = $1 ORDER BY id",
                      {Param::Int(id)});
    std::vector<std::string> out;
    for (int i = 0; rows && i < rows->size(); ++i) {
      auto r = (*rows)[i];
      out.push_back(r.Text(0).value() + (r.Bool(1).value() ? " true " : " false ") +
                    r.Text(2).value());
    }
    return out;
  }
  std::int64_t Count(const std::vector<std::string>& texts, std::string_view prefix) {
    return std::count_if(texts.begin(), texts.end(),
                         [&](const std::string& t) { return t.starts_with(prefix); });
  }
  std::string NewLink(std::int64_t user_id) {
    recovery::Store store(pool_);
    auto t = loop_.Await(store.Create(user_id, 1h, false, "test link"));
    EXPECT_TRUE(t.has_value()) << t.error().text();
    return t.value_or("");
  }
  // A /24 of its own: "10.a.b." to which the caller adds the host.
  static std::string NewNetwork() {
    std::string ip = RandomIP();
    return ip.substr(0, ip.rfind('.') + 1);
  }
  // `n` wrong codes for the account from two addresses of the network.
  void GuessFrom(const std::string& net, const AppAccount& a, int n, int status = 401) {
    for (int i = 0; i < n; ++i) {
      ip_ = net + std::to_string(1 + i % 2);
      http::Response res = TotpLogin(a.email, WrongCode(a.secret));
      ASSERT_EQ(res.status, status) << i << ": " << res.body;
    }
  }
};

// Redis down: 25 wrong codes and then the right one, as measured.
TEST_F(CodeBudgetTest, WithoutRedisNoCodeIsJudged) {
  struct Case {
    std::string name;
    std::string endpoint;
    std::string area;
    std::string status;
    bool verified;
  };
  const Case cases[] = {
      {"code sign-in", "/auth/totp/login", "totp login", "active", true},
      {"app setup finish", "/auth/totp/setup/finish", "totp setup", "pending", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ip_ = RandomIP();
    AppAccount a = NewAppAccount(c.status, c.verified);
    const std::string token = NewInvite(a.email, "x" + Hex(4));
    auto body = [&](const std::string& code) {
      return object{{"email", a.email}, {"code", code}, {"invite_token", token}};
    };
    const Rows before = RowsOf(a.id);
    Rebuild(ClosedRedis());
    sink_.Clear();
    for (int i = 0; i < 25; ++i) ExpectOutage(Call(c.endpoint, body(WrongCode(a.secret))), c.name);
    ExpectOutage(Call(c.endpoint, body(Code(a.secret))), c.name);
    EXPECT_EQ(RowsOf(a.id), before);
    EXPECT_EQ(Count(AccountAudit(a.id), ""), 0);
    EXPECT_EQ(sink_
                  .Matching({R"("level":"ERROR")",
                             c.area + ": code budget check failed (failing closed)"})
                  .size(),
              26u);
    // Nothing was spent: with Redis back the right code works.
    Rebuild();
    http::Response ok = Call(c.endpoint, body(Code(a.secret)));
    EXPECT_EQ(ok.status, 200) << ok.body;
  }
}

// A stranger who knows the address spends the code budget from two addresses
// of one network; the owner then signs in, replaces the app on the account
// page, or is helped back by the operator's recovery link.
TEST_F(CodeBudgetTest, AStrangerSpendingTheBudgetLocksOutOnlyTheirNetwork) {
  struct Case {
    std::string name;
    // Runs from the owner's side; returns the reply that counts.
    std::function<http::Response(const AppAccount& a, const std::string& strangers_net)> owner;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {"the owner's code from another network",
       [&](const AppAccount& a, const std::string&) {
         ip_ = RandomIP();
         return TotpLogin(a.email, Code(a.secret));
       },
       {1, 1, 0}},
      {"the app replaced on the account page from another network",
       [&](const AppAccount& a, const std::string&) {
         ip_ = RandomIP();
         http::Response login = TotpLogin(a.email, Code(a.secret));
         EXPECT_EQ(login.status, 200) << login.body;
         const std::string cookie(
             login.headers.Get("Set-Cookie").substr(0, login.headers.Get("Set-Cookie").find(';')));
         auto signed_in = [&](std::string path, std::string body) {
           http::Request req = Post(path, std::move(body));
           req.headers.Add("Cookie", cookie);
           return Serve(std::move(req));
         };
         http::Response begin = signed_in("/auth/totp/add/begin", "{}");
         EXPECT_EQ(begin.status, 200) << begin.body;
         const std::string fresh = Str(Body(begin)["secret"]);
         return signed_in("/auth/totp/add/finish",
                          authtest::json::serialize(object{{"code", Code(fresh)}}));
       },
       {1, 1, 0}},
      {"the recovery link on the app road, from the stranger's network",
       [&](const AppAccount& a, const std::string& net) {
         ip_ = net + "3";
         const std::string link = NewLink(a.id);
         http::Response begin = TotpBegin(a.email, link);
         EXPECT_EQ(begin.status, 200) << begin.body;
         const std::string fresh = Str(Body(begin)["secret"]);
         // A slip on the recovery road is refused but not counted.
         ExpectRefusal(TotpFinish(a.email, WrongCode(fresh), link), 401, "invalid code");
         return TotpFinish(a.email, Code(fresh), link);
       },
       {0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppAccount a = NewAppAccount("active", true);
    const std::string net = NewNetwork();
    GuessFrom(net, a, 10);
    ip_ = net + "1";
    ExpectRefusal(TotpLogin(a.email, Code(a.secret)), 429, "rate limited");
    http::Response res = c.owner(a, net);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(RowsOf(a.id), c.rows);
    // The stranger's network stays locked out.
    ip_ = net + "2";
    ExpectRefusal(TotpLogin(a.email, WrongCode(a.secret)), 429, "rate limited");
    // The account's audit tells what happened, once.
    auto audit = AccountAudit(a.id);
    EXPECT_EQ(Count(audit, "login_finish false totp code invalid"), 10);
    EXPECT_EQ(Count(audit, "code_budget_spent"), 1);
    EXPECT_EQ(Count(audit, "code_budget_spent false 10 wrong codes from " + net +
                               "0/24 within 1h; codes from there refused for 1h0m0s"),
              1)
        << ::testing::PrintToString(audit);
  }
}

// Guessing from many networks meets the account-wide ceiling; the recovery
// link still works past it.
TEST_F(CodeBudgetTest, TheAccountWideCeilingBoundsGuessingFromManyNetworks) {
  AppAccount a = NewAppAccount("active", true);
  const std::int64_t per_network = cfg_.rate_limit.code_failures_per_hour;
  const std::int64_t ceiling = per_network * server::kCodeCeilingFactor;
  for (std::int64_t n = 0; n < ceiling / per_network; ++n) GuessFrom(NewNetwork(), a, per_network);
  const std::string next = NewNetwork();
  GuessFrom(next, a, 1, 429);
  ip_ = RandomIP();
  ExpectRefusal(TotpLogin(a.email, Code(a.secret)), 429, "rate limited");
  auto audit = AccountAudit(a.id);
  EXPECT_EQ(Count(audit, "login_finish false totp code invalid"), ceiling);
  EXPECT_EQ(Count(audit, "code_budget_spent false " + std::to_string(ceiling) +
                             " wrong codes within 1h; all codes refused for 1h0m0s; a recovery "
                             "link still works"),
            1)
      << ::testing::PrintToString(audit);
  EXPECT_EQ(RowsOf(a.id), (Rows{0, 1, 0}));

  const std::string link = NewLink(a.id);
  http::Response begin = TotpBegin(a.email, link);
  ASSERT_EQ(begin.status, 200) << begin.body;
  http::Response fin = TotpFinish(a.email, Code(Str(Body(begin)["secret"])), link);
  EXPECT_EQ(fin.status, 200) << fin.body;
  EXPECT_EQ(RowsOf(a.id), (Rows{0, 1, 1}));
}

}  // namespace
