// Recovery links at the gateway: the registration page's look-up, both
// enrolment roads, the refusals, and the replacing link that swaps every
// other factor and session for the new one in the same step.
#include "harness.hpp"
#include "recovery/store.hpp"

namespace {

using authtest::AuthTest;
namespace json = boost::json;
using postgres::Param;
using namespace std::chrono_literals;

// Creates recovery links directly in the store, spends them through the look-up, passkey and
// authenticator-app endpoints, and counts passkeys, apps and live sessions afterwards. A link is
// shown at begin and again at finish, and it is the successful finish that uses it up; a refused
// one leaves it valid. A plain link adds a factor to the account, while a replacing link also
// removes the other factors and revokes the sessions. Accounts are put into unusual states by SQL,
// without going through the endpoints.
class RecoveryTest : public AuthTest {
 protected:
  // A negative ttl gives a link that has already expired. If creation fails, the test is marked as
  // failed and goes on with an empty token.
  std::string NewLink(std::int64_t user_id, bool replace, std::chrono::nanoseconds ttl = 1h) {
    recovery::Store store(pool_);
    auto t = loop_.Await(store.Create(user_id, ttl, replace, "test link"));
    EXPECT_TRUE(t.has_value()) << t.error().text();
    return t.value_or("");
  }
  http::Response InviteLookup(const std::string& token) {
    http::Request req = Post("/api/invite", "");
    // The request starts out as a POST and is turned into a GET. Query and target are both filled
    // in by hand, since the request goes straight to the handler and no server parses them from a
    // request line.
    req.method = "GET";
    req.raw_query = "token=" + token;
    req.target = "/api/invite?" + req.raw_query;
    return Serve(std::move(req));
  }
  void AddSession(std::int64_t user_id) {
    // A failing ASSERT leaves only this helper, not the test that called it; the test is still
    // marked as failed.
    ASSERT_TRUE(Query("INSERT INTO sessions (id, user_id, created_at, expires_at) "
                      "VALUES ($1, $2, now(), now() + interval '1 day')",
                      {Param::Text(Hex(32)), Param::Int(user_id)})
                    .has_value());
  }
  // Expects a query with the user id as its one parameter and a number in the first column. A
  // failed query gives -1, so a check for 0 cannot pass by accident.
  std::int64_t Count(std::string sql, std::int64_t user_id) {
    auto rows = Query(std::move(sql), {Param::Int(user_id)});
    return rows ? rows.value()[0].Int(0).value() : -1;
  }
  // Leaves out revoked sessions but does not look at their expiry, so it shows whether a link has
  // revoked them.
  std::int64_t LiveSessions(std::int64_t id) {
    return Count("SELECT count(*) FROM sessions WHERE user_id = $1 AND NOT revoked", id);
  }
  std::int64_t Apps(std::int64_t id) {
    return Count("SELECT count(*) FROM totp_secrets WHERE user_id = $1 AND verified", id);
  }
  void SetStatus(std::int64_t id, const std::string& status) {
    ASSERT_TRUE(
        Query("UPDATE users SET status = $2 WHERE id = $1", {Param::Int(id), Param::Text(status)})
            .has_value());
  }
};

TEST_F(RecoveryTest, ThePageLooksTheLinkUp) {
  Account a = NewActiveAccount();
  const std::string valid = NewLink(a.id, false);
  const std::string expired = NewLink(a.id, false, -1s);
  const std::string used = NewLink(a.id, false);
  // The row is found by the hash of the token, as the table is keyed by that. Setting used_at
  // directly saves running a whole enrolment.
  ASSERT_TRUE(Query("UPDATE recovery_tokens SET used_at = now() WHERE token_hash = $1",
                    {Param::Text(recovery::TokenHash(used))})
                  .has_value());
  http::Response ok = InviteLookup(valid);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body,
            R"({"email":")" + a.email + R"(","recovery":true,"username":")" + a.username + "\"}\n");
  struct Case {
    std::string token;
    int status;
    std::string body;
  };
  // Links that exist but no longer work get 410 and a text of their own; a token that matches
  // nothing gets 404.
  const Case cases[] = {
      {expired, 410, R"({"error":"this recovery link has expired"})"},
      {used, 410, R"({"error":"this recovery link has already been used"})"},
      {Hex(32), 404, R"({"error":"invite not found"})"},
  };
  for (const Case& c : cases) {
    http::Response res = InviteLookup(c.token);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.body + "\n");
  }
  // The link is the one that gave 200 above, so the 403 is due to the account's status alone.
  SetStatus(a.id, "disabled");
  http::Response off = InviteLookup(valid);
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body, "{\"error\":\"account disabled\"}\n");
}

TEST_F(RecoveryTest, AddsAPasskeyToTheActiveAccountOnce) {
  Account a = NewActiveAccount();
  AddSession(a.id);
  const std::string link = NewLink(a.id, false);
  authtest::Passkey second;
  http::Response fin = Register(a.email, second.cred, link, link);
  ASSERT_EQ(fin.status, 200) << fin.body;
  // The passkey the account was made with and the new one.
  EXPECT_EQ(Passkeys(a.id), 2);
  EXPECT_EQ(Status(a.id), "active");
  EXPECT_EQ(LiveSessions(a.id), 1);  // a link without --replace leaves them
  // Used up: the next begin with it is refused like any begin for an active account.
  EXPECT_EQ(RegisterBegin(a.email, link).status, 409);
  auto texts = AuditTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "register_begin true adding credential with a recovery link"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "recovery_used true recovery link used"),
            texts.end());
}

TEST_F(RecoveryTest, ALinkCannotTakeAnotherAccountsCredential) {
  Account a = NewActiveAccount();
  Account b = NewActiveAccount();
  const std::string link = NewLink(a.id, true);
  sink_.Clear();
  ExpectRefusal(Register(a.email, b.passkey.cred, link, link), 409,
                "credential already registered");
  // Registering a credential twice is a refusal to be expected, so the conflict must not be logged
  // as a server error.
  EXPECT_TRUE(sink_.Matching({R"("level":"ERROR")"}).empty()) << sink_.Joined();
  EXPECT_EQ(AuditTexts().back(), "register_finish false credential already registered");
  // Nothing changed: the link is still there to be used, the old passkeys stay.
  EXPECT_EQ(Passkeys(a.id), 1);
  EXPECT_EQ(Passkeys(b.id), 1);
  authtest::Passkey fresh;
  // The failed finish rolled everything back, the use of the link included, so the same link still
  // enrols a fresh credential.
  EXPECT_EQ(Register(a.email, fresh.cred, link, link).status, 200);
}

TEST_F(RecoveryTest, ReplacingLinkRemovesEveryOtherFactorAndSession) {
  Account a = NewActiveAccount();
  AddSession(a.id);
  AddSession(a.id);
  // The secret is never used to make a code here. Only the row and its verified flag matter, as
  // Apps() counts those.
  ASSERT_TRUE(Query("INSERT INTO totp_secrets (user_id, secret, verified) VALUES ($1, 'X', true)",
                    {Param::Int(a.id)})
                  .has_value());
  const std::string link = NewLink(a.id, true);
  authtest::Passkey fresh;
  http::Response fin = Register(a.email, fresh.cred, link, link);
  ASSERT_EQ(fin.status, 200) << fin.body;
  // The one left is the new passkey; the login checks below show which of the two it is.
  EXPECT_EQ(Passkeys(a.id), 1);
  EXPECT_EQ(Apps(a.id), 0);
  EXPECT_EQ(LiveSessions(a.id), 0);
  EXPECT_EQ(Status(a.id), "active");
  // The old passkey is refused, the new one signs in.
  fresh.user_handle = a.passkey.user_handle;
  EXPECT_NE(Login(a.email, a.passkey).status, 200);
  EXPECT_EQ(Login(a.email, fresh).status, 200);
  auto texts = AuditTexts();
  // The numbers follow from the set-up: one original passkey, one verified app and the two
  // sessions added at the start.
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "recovery_used true recovery link used; replaced: passkeys removed 1, app "
                      "removed yes, sessions revoked 2"),
            texts.end());
}

TEST_F(RecoveryTest, AnAuthenticatorAppThroughAReplacingLink) {
  Account a = NewActiveAccount();
  AddSession(a.id);
  const std::string link = NewLink(a.id, true);
  http::Response begin = TotpBegin(a.email, link);
  ASSERT_EQ(begin.status, 200) << begin.body;
  const std::string secret = Str(Body(begin)["secret"]);
  http::Response fin = TotpFinish(a.email, Code(secret), link);
  ASSERT_EQ(fin.status, 200) << fin.body;
  // The same replacement through the other road: the passkey and the session go, and the app just
  // enrolled is the only factor left.
  EXPECT_EQ(Passkeys(a.id), 0);
  EXPECT_EQ(Apps(a.id), 1);
  EXPECT_EQ(LiveSessions(a.id), 0);
  EXPECT_EQ(TotpLogin(a.email, Code(secret, 1)).status, 200);
}

TEST_F(RecoveryTest, RefusedLinksChangeNothing) {
  Account a = NewActiveAccount();
  Account b = NewActiveAccount();
  // Each link has just one thing wrong with it: the first is out of time, the second is valid but
  // belongs to the other account, and the third is unexpired but marked as used.
  const std::string expired = NewLink(a.id, true, -1s);
  const std::string other = NewLink(b.id, true);
  const std::string used = NewLink(a.id, true);
  ASSERT_TRUE(Query("UPDATE recovery_tokens SET used_at = now() WHERE token_hash = $1",
                    {Param::Text(recovery::TokenHash(used))})
                  .has_value());
  struct Case {
    std::string name, link;
  };
  const Case cases[] = {{"expired", expired}, {"another account's", other}, {"used", used}};
  for (const Case& c : cases) {
    EXPECT_EQ(RegisterBegin(a.email, c.link).status, 409) << c.name;
    EXPECT_EQ(TotpBegin(a.email, c.link).status, 409) << c.name;
  }
  // A disabled account: the link of its own is refused at begin.
  const std::string own = NewLink(a.id, true);
  SetStatus(a.id, "disabled");
  EXPECT_NE(RegisterBegin(a.email, own).status, 200);
  EXPECT_EQ(Passkeys(a.id), 1);
  EXPECT_EQ(Passkeys(b.id), 1);
}

TEST_F(RecoveryTest, TwoCeremoniesWithOneLinkStoreOnePasskey) {
  Account a = NewActiveAccount();
  const std::string link = NewLink(a.id, false);
  // Both begins succeed because a begin only checks the link and does not use it up.
  http::Response b1 = RegisterBegin(a.email, link);
  http::Response b2 = RegisterBegin(a.email, link);
  ASSERT_EQ(b1.status, 200) << b1.body;
  ASSERT_EQ(b2.status, 200) << b2.body;
  authtest::Passkey first, second;
  json::object o1 = Body(b1), o2 = Body(b2);
  // The first finish spends the link. The second has its own transaction and its own credential,
  // so the spent link is all that can refuse it.
  EXPECT_EQ(RegisterFinish(Str(o1["txn_id"]), Attest(first.cred, o1), link).status, 200);
  ExpectRefusal(RegisterFinish(Str(o2["txn_id"]), Attest(second.cred, o2), link), 400,
                "invalid or expired invite");
  // The original passkey and the first new one; the second ceremony stored nothing.
  EXPECT_EQ(Passkeys(a.id), 2);
  // A finish whose link belongs to another account stores nothing either.
  Account b = NewActiveAccount();
  const std::string theirs = NewLink(b.id, false);
  const std::string mine = NewLink(a.id, false);
  http::Response b3 = RegisterBegin(a.email, mine);
  ASSERT_EQ(b3.status, 200);
  json::object o3 = Body(b3);
  authtest::Passkey third;
  // Both links are valid and unused, but the begin was made with one and the finish sends the
  // other. The finish therefore has to check for itself that the link belongs to the account being
  // enrolled.
  ExpectRefusal(RegisterFinish(Str(o3["txn_id"]), Attest(third.cred, o3), theirs), 400,
                "invalid or expired invite");
  EXPECT_EQ(Passkeys(a.id), 2);
  EXPECT_EQ(Passkeys(b.id), 1);
}

}  // namespace
