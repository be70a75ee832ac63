// Authenticator-app enrolment and code login through the gateway's handler,
// with the throttling and one-time use of codes.
#include <cstdio>
#include <regex>

#include "integration/auth/harness.hpp"
#include "server/auth.hpp"
#include "session/session.hpp"
#include "totp/secret.hpp"
#include "totp/store.hpp"
#include "totp/uri.hpp"
#include "user/names.hpp"

namespace {

using authtest::AuthTest;
using authtest::json::object;
using std::chrono_literals::operator""s;

// Drives the handler with requests and checks replies against what the database and Redis hold.
// Requests come from ip_, and tests change it to start with unused rate-limit windows and an empty
// audit list.
class TotpTest : public AuthTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first because the secret store is built on its pool_.
    AuthTest::SetUp();
    secrets_ = std::make_shared<const totp::Store>(pool_);
  }

  // Keeps the secret in clear so that a test can work out right and wrong codes for the account at
  // the moment of sending.
  struct AppAccount {
    std::int64_t id = 0;
    std::string email;
    std::string username;
    std::string secret;
  };
  // An account holding an authenticator-app secret, written to the stores
  // directly so that no time step is used up yet.
  AppAccount NewAppAccount(std::string_view status, bool verified) {
    AppAccount a;
    a.email = NewEmail("app");
    a.username = NewUsername();
    auto u = loop_.Await(users_->Create(a.email, a.username));
    // EXPECT rather than ASSERT, because a fatal assertion cannot leave a function that returns a
    // value. If creation failed, the steps below go on with the id of a default User.
    EXPECT_TRUE(u.has_value());
    a.id = u.value_or(user::User{}).id;
    a.secret = totp::GenerateSecret(a.email, "Vantrel").value().secret;
    EXPECT_TRUE(loop_.Await(secrets_->CreateOrUpdate(a.id, a.secret)).has_value());
    // Without this step the secret is stored but unconfirmed, the state between setup begin and
    // setup finish.
    if (verified) {
      EXPECT_TRUE(loop_.Await(secrets_->MarkVerified(a.id)).has_value());
    }
    EXPECT_TRUE(loop_.Await(users_->SetStatus(a.id, user::ParseStatus(status))).has_value());
    return a;
  }

  // Setup begin with a fresh invitation; returns the begin reply's members.
  object BeginWithInvite(std::string& email, std::string& token) {
    // Both arguments are outputs: the caller needs the same address and token again to finish the
    // setup.
    email = NewEmail("setup");
    token = NewInvite(email, NewUsername());
    http::Response res = TotpBegin(email, token);
    EXPECT_EQ(res.status, 200) << res.body;
    return Body(res);
  }

  // A failed lookup also reads as not verified.
  bool Verified(std::int64_t id) { return loop_.Await(secrets_->HasVerified(id)).value_or(false); }

  std::shared_ptr<const totp::Store> secrets_;
};

TEST_F(TotpTest, SetupBeginForANewAddressNeedsAUsableInvitation) {
  // Holds the username that the last case's invitation asks for.
  user::User taken = NewPendingUser();
  struct Case {
    std::string name;
    // A function rather than a token, since the invitation must be made for the address that the
    // loop picks for its case.
    std::function<std::string(const std::string& email)> invite;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no token", [](const std::string&) { return std::string(); }, 403,
       "registration requires an invite"},
      {"unknown token", [](const std::string&) { return Hex(32); }, 400,
       "invalid or expired invite"},
      {"consumed",
       [&](const std::string& e) {
         std::string t = NewInvite(e, NewUsername());
         ConsumeInvite(t);
         return t;
       },
       400, "invalid or expired invite"},
      {"expired", [&](const std::string& e) { return NewInvite(e, NewUsername(), -1s); }, 400,
       "invalid or expired invite"},
      {"bad username", [&](const std::string& e) { return NewInvite(e, "_lead"); }, 400,
       "username must start with a letter or digit"},
      {"username taken", [&](const std::string& e) { return NewInvite(e, taken.username); }, 409,
       "email or username already taken"},
  };
  for (const auto& c : cases) {
    // A new address per case, so that the count of 0 below shows that this very refusal left no
    // account behind.
    const std::string email = NewEmail("tnew");
    ExpectRefusal(TotpBegin(email, c.invite(email)), c.status, c.text, c.name);
    EXPECT_EQ(UserCount(email), 0) << c.name;
  }
  // A JSON null passes as a body and fails on the missing email, while an array is refused as a
  // body.
  ExpectRefusal(Serve(Post("/auth/totp/setup/begin", "null")), 400, "email is required");
  ExpectRefusal(Serve(Post("/auth/totp/setup/begin", "[]")), 400, "invalid body");
  EXPECT_TRUE(AuditTexts().empty()) << "setup begin for a new address writes no audit rows";
}

// The request asks for another address and username than the invitation carries; the account must
// take both from the invitation.
TEST_F(TotpTest, SetupBeginCreatesTheInvitedAccountWithANewSecret) {
  const std::string invited = NewEmail("Inv");
  const std::string username = NewUsername();
  const std::string token = NewInvite(invited, username);
  object req{{"email", NewEmail("asked")}, {"username", "ignored"}, {"invite_token", token}};
  http::Response res = Call("/auth/totp/setup/begin", req);
  ASSERT_EQ(res.status, 200) << res.body;
  object b = Body(res);
  std::vector<std::string> keys;
  for (const auto& kv : b) keys.emplace_back(kv.key());
  // Comparing the whole list of keys makes an extra member fail as well as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"otpauth_uri", "qr_data_uri", "secret", "setup_token",
                                            "user_id"}));
  EXPECT_TRUE(Str(b["qr_data_uri"]).starts_with("data:image/svg+xml;base64,"));
  EXPECT_TRUE(Str(b["otpauth_uri"]).starts_with("otpauth://totp/Vantrel:"));
  // 32 characters of the base32 alphabet at 5 bits each make a secret of 160 bits.
  EXPECT_TRUE(std::regex_match(Str(b["secret"]), std::regex("[A-Z2-7]{32}"))) << b["secret"];

  auto u = UserByEmail(invited);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->email, user::NormalizeEmail(invited));
  EXPECT_EQ(u->username, username);
  EXPECT_EQ(b["user_id"], u->id);
  EXPECT_EQ(u->status, user::Status::kPending);
  EXPECT_EQ(loop_.Await(secrets_->GetSecret(u->id)).value_or(""), Str(b["secret"]));
  EXPECT_FALSE(Verified(u->id));
  // Beginning does not use up the invitation. That happens at setup finish, so a person can begin
  // again with the same token.
  EXPECT_FALSE(ConsumedAt(token).has_value());
  EXPECT_TRUE(AuditTexts().empty());
}

// Walks one pending account through refused begins, a repeated begin and an expired one. The order
// matters, because later steps compare with the secret left by earlier ones.
TEST_F(TotpTest, SetupBeginForAnExistingAccount) {
  AppAccount active = NewAppAccount("active", true);
  // The invitation is valid and matches the account, so the refusal comes from the active status
  // alone.
  ExpectRefusal(TotpBegin(active.email, NewInvite(active.email, active.username)), 409,
                "account already exists; use /login");
  EXPECT_TRUE(AuditTexts().empty());

  // A pending account is only re-enrolled with an invitation for its address.
  AppAccount pending = NewAppAccount("pending", false);
  struct Case {
    std::string name;
    std::string token;
    int status;
    std::string text;
    std::string audit;
  };
  // Used up here but tried only after the table, where the account must still have its first
  // secret.
  const std::string own = NewInvite(pending.email, pending.username);
  ConsumeInvite(own);
  const std::vector<Case> cases = {
      {"no token", "", 403, "registration requires an invite",
       "register_begin false no invite token"},
      {"another address's", NewInvite(NewEmail("other"), NewUsername()), 400,
       "invalid or expired invite", "register_begin false invalid invite"},
      {"own, expired", NewInvite(pending.email, pending.username, -1s), 400,
       "invalid or expired invite", "register_begin false invalid invite"},
  };
  for (const auto& c : cases) {
    // The cases share one account, so the single audit row expected below depends on a new address
    // for each.
    ip_ = RandomIP();
    ExpectRefusal(TotpBegin(pending.email, c.token), c.status, c.text, c.name);
    auto rows = Audit();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].text, c.audit) << c.name;
    EXPECT_EQ(rows[0].user_id, pending.id) << c.name;
  }
  // None of the refused begins may replace the stored secret, or an outsider's request would break
  // an app entry.
  EXPECT_EQ(loop_.Await(secrets_->GetSecret(pending.id)).value_or(""), pending.secret);

  // Own address, used: refused like an expired one. Unused: a begin makes a
  // new secret; within 10 minutes a begin with that begin's setup token (a
  // reload) hands out the same secret again (the entry already in the app
  // keeps working); after that a new one, and the old one stops working.
  ip_ = RandomIP();
  ExpectRefusal(TotpBegin(pending.email, own), 400, "invalid or expired invite");
  const std::string unused = NewInvite(pending.email, pending.username);
  std::string setup_token;
  // Sends the setup token of the previous begin and keeps the one it gets back. The first call
  // sends an empty token, which is why it gets a new secret instead of a stored one.
  auto begin = [&] {
    http::Response res = TotpBegin(pending.email, unused, "", setup_token);
    EXPECT_EQ(res.status, 200) << res.body;
    object b = Body(res);
    const std::string secret = Str(b["secret"]);
    EXPECT_EQ(Str(b["otpauth_uri"]), totp::ProvisioningURI("Vantrel", pending.email, secret));
    setup_token = Str(b["setup_token"]);
    return secret;
  };
  const std::string s0 = begin();
  EXPECT_NE(s0, pending.secret);
  EXPECT_EQ(begin(), s0);
  // Moves the creation time back instead of waiting. The age is counted from now(), so calling it
  // with 9 and then 11 minutes gives 11, not 20.
  auto age = [&](const char* interval) {
    ASSERT_TRUE(Query(std::string("UPDATE totp_secrets SET created_at = now() - interval '") +
                          interval + "' WHERE user_id = $1",
                      {postgres::Param::Int(pending.id)}));
  };
  age("9 minutes");
  EXPECT_EQ(begin(), s0);
  age("11 minutes");
  const std::string s1 = begin();
  EXPECT_NE(s1, s0);
  // The replacement secret starts its own 10 minutes, so repeating the begin returns it unchanged.
  EXPECT_EQ(begin(), s1);
  // The refused code must leave the invitation unused, since the next line finishes with the same
  // token.
  ExpectRefusal(TotpFinish(pending.email, Code(s0), unused), 401, "invalid code");
  EXPECT_EQ(TotpFinish(pending.email, Code(s1), unused).status, 200);
}

// One finished enrolment is one credential. Thresholds 1, 0 and -1 are met by it, so values below
// 1 behave like 1; with 2 the account stays pending.
TEST_F(TotpTest, SetupFinishActivatesAtTheThreshold) {
  struct Case {
    std::int64_t threshold;
    std::string status;
  };
  for (const Case& c :
       {Case{1, "active"}, Case{0, "active"}, Case{-1, "active"}, Case{2, "pending"}}) {
    SCOPED_TRACE("threshold " + std::to_string(c.threshold));
    ip_ = RandomIP();
    cfg_.min_credentials_for_active = c.threshold;
    // The threshold was changed in cfg_, so the handler is rebuilt before the next request.
    Rebuild();
    std::string email, token;
    object b = BeginWithInvite(email, token);
    const std::int64_t id = b["user_id"].as_int64();
    http::Response res = TotpFinish(email, Code(Str(b["secret"])), token);
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string grant = Str(Body(res)["enrolment_grant"]);
    // The 64-character grant is handed out only while more credentials are needed. An active
    // account's reply lacks the member, which reads here as an empty string.
    EXPECT_EQ(grant.size(), c.status == "pending" ? 64u : 0u);
    const std::string grant_member =
        grant.empty() ? "" : R"("enrolment_grant":")" + grant + R"(",)";
    // Compares the reply byte by byte, with the grant copied from the reply itself. For threshold
    // 2 and id 7 it is {"enrolled_count":1,"enrolment_grant":"...","status":"pending","user_id":7}
    // and a newline.
    EXPECT_EQ(res.body, R"({"enrolled_count":1,)" + grant_member + R"("status":")" + c.status +
                            R"(","user_id":)" + std::to_string(id) + "}\n");
    // Finishing enrolment does not sign the person in, even when it activates the account.
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    EXPECT_EQ(Status(id), c.status);
    // The role comes with activation: a pending account has none yet.
    EXPECT_EQ(Roles(id).size(), c.status == "active" ? 1u : 0u);
    // The secret is confirmed and the invitation spent even if the account stays pending, so the
    // next credential cannot rely on that invitation.
    EXPECT_TRUE(Verified(id));
    EXPECT_TRUE(ConsumedAt(token).has_value());
    EXPECT_EQ(AuditTexts(), std::vector<std::string>{"register_finish true totp verified; "
                                                     "enrolled=1 status=" +
                                                     c.status});
  }
}

TEST_F(TotpTest, SetupFinishRefusals) {
  // The code has to be a JSON string; as a number it would also lose leading zeros.
  ExpectRefusal(Serve(Post("/auth/totp/setup/finish", R"({"email":"a@b.c","code":123456})")), 400,
                "invalid body");
  // An empty code counts as missing, but the six spaces further down count as a wrong code:
  // presence is judged before white space is trimmed.
  ExpectRefusal(TotpFinish(NewEmail(), ""), 400, "email and code are required");
  ExpectRefusal(TotpFinish(NewEmail("nobody"), "123456"), 404, "user not found");
  ExpectRefusal(TotpFinish(NewPendingUser().email, "123456"), 400,
                "no TOTP secret found; start setup first");
  // None of the four refusals above reaches the code check, and none writes an audit row.
  EXPECT_TRUE(AuditTexts().empty());

  // Wrong codes leave the secret to be tried again; white space around a code is fine.
  AppAccount a = NewAppAccount("pending", false);
  const std::string token = NewInvite(a.email, a.username);
  ExpectRefusal(TotpFinish(a.email, WrongCode(a.secret), token), 401, "invalid code");
  ExpectRefusal(TotpFinish(a.email, "      ", token), 401, "invalid code");
  EXPECT_FALSE(Verified(a.id));
  // The same token still works after two wrong codes, so failures do not spend the invitation.
  http::Response ok = TotpFinish(a.email, " " + Code(a.secret) + "\t", token);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(AuditTexts(), (std::vector<std::string>{
                              "register_finish false totp code invalid",
                              "register_finish false totp code invalid",
                              "register_finish true totp verified; enrolled=1 status=active",
                          }));
}

// Checks the server against an independent TOTP program, since a mistake shared by the server and
// the test's own Code() would go unnoticed elsewhere.
TEST_F(TotpTest, CodeFromOathtoolIsAccepted) {
  std::string email, token;
  object b = BeginWithInvite(email, token);
  const std::string secret = Str(b["secret"]);
  ASSERT_TRUE(std::regex_match(secret, std::regex("[A-Z2-7]{32}")));
  std::string code;
  // The secret goes into a shell command; the match above has limited it to capital letters and
  // the digits 2 to 7. The option -b tells oathtool that it is base32.
  FILE* p = popen(("oathtool --totp -b " + secret).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  while (std::fgets(buf, sizeof buf, p) != nullptr) code += buf;
  // popen succeeds even when the shell cannot find the program. The exit status shows that, so a
  // machine without oathtool fails here rather than at the code comparison.
  ASSERT_EQ(pclose(p), 0) << "oathtool failed";
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  ASSERT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
  http::Response res = TotpFinish(email, code, token);
  EXPECT_EQ(res.status, 200) << res.body;
}

// A target that is not accepted is left out of the reply but does not stop the login. The third
// case has the allowed host and is dropped for its user part.
TEST_F(TotpTest, CodeLoginNamesTheAcceptedReturnTarget) {
  cfg_.return_origins = {"https://app.example.org"};
  Rebuild();
  struct Case {
    std::string asked;
    bool named;
  } cases[] = {
      {"https://app.example.org/x", true}, {"/a", true}, {"https://user@app.example.org/", false}};
  for (const auto& c : cases) {
    // A new account per case, because a second login within the same time step would be refused as
    // a replay.
    AppAccount a = NewAppAccount("active", true);
    http::Response res = TotpLogin(a.email, Code(a.secret), c.asked);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body.starts_with(R"({"return_to":")" + c.asked + R"(","session_id":")"), c.named)
        << res.body;
    // The prefix check alone would miss a target named elsewhere in the body, so the refused case
    // must not contain the member at all.
    EXPECT_EQ(res.body.find("return_to") != std::string::npos, c.named) << res.body;
  }
}

// Follows one login through the reply, the cookie, the session row and the audit row, in two
// environments that differ in the cookie's Secure attribute.
TEST_F(TotpTest, CodeLoginIssuesASession) {
  struct Case {
    config::Environment env;
    bool secure;
  };
  for (const Case& c :
       {Case{config::Environment::kDev, false}, Case{config::Environment::kProd, true}}) {
    SCOPED_TRACE(config::EnvironmentName(c.env));
    ip_ = RandomIP();
    cfg_.env = c.env;
    Rebuild();
    AppAccount a = NewAppAccount("active", true);
    http::Response res = TotpLogin(a.email, " " + Code(a.secret) + " ");
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string sid = CookieSessionID(res);
    ASSERT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(res.body, R"({"session_id":")" + sid + R"(","user_id":)" + std::to_string(a.id) +
                            R"(,"username":")" + a.username + "\"}\n");
    const std::string cookie(res.headers.Get("Set-Cookie"));
    // The body carries the bare session id, while the cookie carries the value made from it with
    // the HMAC key.
    EXPECT_TRUE(cookie.starts_with("sid=" + session::CookieValue(sid, authtest::kHMACKey) + ";"));
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
    // The join brings in the account's last login time, so one row shows both that the session was
    // stored and that the login was recorded.
    auto rows = Query(
        "SELECT s.user_id, s.ip, s.user_agent, u.last_login_at IS NOT NULL FROM sessions s "
        "JOIN users u ON u.id = s.user_id WHERE s.id = $1",
        {postgres::Param::Text(sid)});
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ(rows.value()[0].Int(0).value(), a.id);
    EXPECT_EQ(rows.value()[0].Text(1).value(), ip_);
    EXPECT_EQ(rows.value()[0].Text(2).value(), "auth-test/1.0");
    EXPECT_TRUE(rows.value()[0].Bool(3).value());
    EXPECT_EQ(AuditTexts(), std::vector<std::string>{"login_finish true totp login success"});
  }
}

// An unknown address, an unverified secret and a missing secret get the same 401 text, so the
// reply does not tell them apart. A pending account with a correct code is told that its
// registration is incomplete.
TEST_F(TotpTest, CodeLoginRefusals) {
  AppAccount pending = NewAppAccount("pending", true);
  AppAccount unverified = NewAppAccount("active", false);
  AppAccount passkey_only = NewAppAccount("active", false);
  // NewAppAccount stores a secret for every account, so it has to be deleted to get an active
  // account without one.
  ASSERT_TRUE(Query("DELETE FROM totp_secrets WHERE user_id = $1",
                    {postgres::Param::Int(passkey_only.id)}));
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string text;
  };
  auto body = [](const std::string& email, const std::string& code) {
    return authtest::json::serialize(object{{"email", email}, {"code", code}});
  };
  const std::vector<Case> cases = {
      {"not an object", "\"x\"", 400, "invalid body"},
      {"no code", R"({"EMAIL":"a@b.c"})", 400, "email and code are required"},
      {"unknown address", body(NewEmail("nobody"), "123456"), 401, "invalid credentials"},
      {"pending, correct code", body(pending.email, Code(pending.secret)), 403,
       "account registration incomplete"},
      {"secret never verified", body(unverified.email, Code(unverified.secret)), 401,
       "invalid credentials"},
      {"no secret", body(passkey_only.email, "123456"), 401, "invalid credentials"},
  };
  for (const auto& c : cases) {
    ExpectRefusal(Serve(Post("/auth/totp/login", c.body)), c.status, c.text, c.name);
  }
  // Refusals before the code check write no audit rows; the two wrong codes below write one each.
  EXPECT_TRUE(AuditTexts().empty());

  AppAccount a = NewAppAccount("active", true);
  ExpectRefusal(TotpLogin(a.email, WrongCode(a.secret)), 401, "invalid code");
  // Six spaces are present and so pass the check for a missing code, then fail as a wrong one.
  ExpectRefusal(TotpLogin(a.email, "      "), 401, "invalid code");
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.text, "login_finish false totp code invalid");
    EXPECT_EQ(r.user_id, a.id);
  }
}

// A database that cannot be reached is no wrong code and no unknown account:
// the person is asked to come back, and the code is not spent.
TEST_F(TotpTest, OutageIsNoRefusal) {
  AppAccount a = NewAppAccount("active", true);
  // A second handler, so the fixture's own one stays usable for the login at the end.
  http::Handler down = WithoutDatabase();
  const std::string body =
      authtest::json::serialize(object{{"email", a.email}, {"code", Code(a.secret)}});
  for (std::string path : {"/auth/totp/login", "/auth/totp/setup/finish"}) {
    ExpectOutage(Serve(down, Post(path, body)), path);
  }
  EXPECT_TRUE(AuditTexts().empty());
  // Normally still the same time step and so the same code, which must work because the outage did
  // not use it up.
  EXPECT_EQ(TotpLogin(a.email, Code(a.secret)).status, 200);
}

// Enrolment and login share one record of used codes, so a code accepted by one is refused by the
// other.
TEST_F(TotpTest, EachCodeIsAcceptedOnce) {
  // The code that finished enrolment cannot sign in; the next step's code can, once.
  cfg_.min_credentials_for_active = 1;
  Rebuild();
  std::string email, token;
  object b = BeginWithInvite(email, token);
  const std::string secret = Str(b["secret"]);
  // Taken together, so that next is one time step ahead of now. It is accepted early because the
  // check allows for a clock that runs a little fast.
  const std::string now = Code(secret), next = Code(secret, 1);
  ASSERT_EQ(TotpFinish(email, now, token).status, 200);
  ExpectRefusal(TotpLogin(email, now), 401, "code already used");
  ASSERT_EQ(TotpLogin(email, next).status, 200);
  // The added space must not make a used code look new.
  ExpectRefusal(TotpLogin(email, " " + next), 401, "code already used");
  EXPECT_EQ(AuditTexts(), (std::vector<std::string>{
                              "register_finish true totp verified; enrolled=1 status=active",
                              "login_finish false totp code invalid",
                              "login_finish true totp login success",
                              "login_finish false totp code invalid",
                          }));
  // Two replays give 2. Had the login between them counted there would be more, and had it cleared
  // the window there would be 1.
  EXPECT_EQ(Redis({"ZCARD", WindowKey(email)}).integer, 2) << "replays count as failures";
}

// Both endpoints allow six wrong codes per address and email. The seventh request carries the
// right code, so a 429 shows that the limit is applied before the code is looked at.
TEST_F(TotpTest, SeventhWrongCodeInAnHourIsRefusedBeforeTheCheck) {
  struct Case {
    std::string endpoint;
    std::string audit_type;
    std::string status;  // of the account
    bool verified;
  };
  for (const Case& c : {Case{"/auth/totp/login", "login_finish", "active", true},
                        Case{"/auth/totp/setup/finish", "register_finish", "pending", false}}) {
    SCOPED_TRACE(c.endpoint);
    ip_ = RandomIP();
    const std::string home = ip_;
    AppAccount a = NewAppAccount(c.status, c.verified);
    const std::string token = NewInvite(a.email, a.username);
    // The body serves both endpoints: login needs no invitation, while setup finish does.
    auto send = [&](const std::string& code) {
      return Call(c.endpoint, object{{"email", a.email}, {"code", code}, {"invite_token", token}});
    };
    for (int i = 0; i < 6; ++i) ExpectRefusal(send(WrongCode(a.secret)), 401, "invalid code");
    EXPECT_EQ(Redis({"ZCARD", WindowKey(a.email)}).integer, 6);

    const std::string good = Code(a.secret);
    http::Response limited = send(good);
    ExpectRefusal(limited, 429, "rate limited");
    const int retry = std::stoi(std::string(limited.headers.Get("Retry-After")));
    // The wait runs until the oldest of the six failures is an hour old. The lower bound leaves
    // 100 seconds for the steps since then.
    EXPECT_GE(retry, 3500);
    EXPECT_LE(retry, 3600);
    auto rows = Audit();
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[5].text, c.audit_type + " false totp code invalid");
    // The audit text gives the same wait in another form: 3600 seconds is 1h0m0s, 3599 is 59m59s
    // and 3500 is 58m20s.
    EXPECT_TRUE(std::regex_match(
        rows[6].text, std::regex(c.audit_type + " false rate-limited; retry after "
                                                "(59m[0-9]{1,2}s|58m[0-9]{1,2}s|1h0m0s)")))
        << rows[6].text;
    EXPECT_EQ(rows[6].user_id, a.id);
    // The refused request is not added, so trying again while limited does not lengthen the wait.
    EXPECT_EQ(Redis({"ZCARD", WindowKey(a.email)}).integer, 6);

    // The refused code was not looked at, so it is still unused elsewhere.
    ip_ = RandomIP();
    // The window belongs to the address, so the account can still be used from another one after
    // six failures.
    EXPECT_EQ(send(good).status, 200);
  }
}

// No address sends more than one guess, so the per-address window of six cannot be what stops
// them. The account's budget for the whole /24 network is, after ten failures.
TEST_F(TotpTest, GuessingFromRotatingAddressesSpendsTheirNetworksBudget) {
  struct Case {
    std::string endpoint;
    std::string audit_type;
    std::string status;
    bool verified;
  };
  for (const Case& c : {Case{"/auth/totp/login", "login_finish", "active", true},
                        Case{"/auth/totp/setup/finish", "register_finish", "pending", false}}) {
    SCOPED_TRACE(c.endpoint);
    AppAccount a = NewAppAccount(c.status, c.verified);
    const std::string token = NewInvite(a.email, a.username);
    std::string net = RandomIP();
    net.resize(net.rfind('.') + 1);
    int host = 0;
    auto send = [&](const std::string& code) {
      // Hosts run from 1 to 250 and then start over. The ten guesses use 1 to 10 and the two
      // limited requests 11 and 12.
      ip_ = net + std::to_string(1 + host++ % 250);  // every guess from another address
      return Call(c.endpoint, object{{"email", a.email}, {"code", code}, {"invite_token", token}});
    };
    for (int i = 0; i < 10; ++i) ExpectRefusal(send(WrongCode(a.secret)), 401, "invalid code");
    for (int i = 0; i < 2; ++i) {
      http::Response limited = send(Code(a.secret));  // even the right code is not looked at
      ExpectRefusal(limited, 429, "rate limited");
      const int retry = std::stoi(std::string(limited.headers.Get("Retry-After")));
      // The wait starts with the lock-out itself, so it is a full hour less a few seconds of
      // running time.
      EXPECT_GE(retry, 3590);
      EXPECT_LE(retry, 3600);
      // The address of the first refusal has one more audit row than the next one. The refusal is
      // the last row in both cases, which is why back() is read.
      ASSERT_EQ(Audit().size(), i == 0 ? 2u : 1u);
      EXPECT_TRUE(
          Audit().back().text.starts_with(c.audit_type + " false rate-limited; retry after "))
          << Audit().back().text;
    }
    // For setup finish this shows that the right code sent during the lock-out did not confirm the
    // secret.
    EXPECT_EQ(Verified(a.id), c.verified);
    // The next lock-out is longer.
    ASSERT_TRUE(Redis({"HSET", server::CodeBudgetKey(a.id, net + "0/24") + ":lock", "until", "0"})
                    .integer >= 0);
    for (int i = 0; i < 10; ++i) ExpectRefusal(send(WrongCode(a.secret)), 401, "invalid code");
    http::Response longer = send(Code(a.secret));
    ExpectRefusal(longer, 429, "rate limited");
    // Two hours are 7200 seconds, again with 10 to spare: the second lock-out is at least twice
    // the first.
    EXPECT_GE(std::stoi(std::string(longer.headers.Get("Retry-After"))), 7190);
  }
}

// Each guess claims another forwarded address. They must still share one window, or changing a
// header would be enough to guess without limit.
TEST_F(TotpTest, DirectClientCannotChooseItsAddress) {
  AppAccount a = NewAppAccount("active", true);
  const std::string peer = RandomIP();
  auto guess = [&] {
    http::Request req =
        Post("/auth/totp/login",
             authtest::json::serialize(object{{"email", a.email}, {"code", WrongCode(a.secret)}}));
    // The port is not part of the address: the key checked at the end holds the peer alone.
    req.remote_addr = peer + ":40000";  // not a trusted proxy
    req.headers.Set("X-Forwarded-For", RandomIP());
    return Serve(std::move(req));
  };
  for (int i = 0; i < 6; ++i) ExpectRefusal(guess(), 401, "invalid code");
  ExpectRefusal(guess(), 429, "rate limited");
  // Spelled out rather than taken from WindowKey, because the window must be under the
  // connection's address and not under ip_.
  EXPECT_EQ(Redis({"ZCARD", "login:finish:ip:" + peer + ":email:" + a.email}).integer, 6);
}

// Checking and counting must be one step: if they were separate, several requests could see five
// failures and all go on to the check.
TEST_F(TotpTest, ParallelGuessesFromOneAddressMeetTheWindowExactly) {
  AppAccount a = NewAppAccount("active", true);
  const std::string wrong = WrongCode(a.secret);
  std::vector<http::Request> burst;
  for (int i = 0; i < 60; ++i) {
    burst.push_back(Post("/auth/totp/login",
                         authtest::json::serialize(object{{"email", a.email}, {"code", wrong}})));
  }
  int judged = 0, limited = 0;
  for (const auto& res : ServeAll(std::move(burst))) {
    // A comparison adds 1 or 0. The two sums have to make 60, so a reply with another status shows
    // up as a shortfall.
    judged += res.status == 401;
    limited += res.status == 429;
  }
  EXPECT_EQ(judged, 6);
  EXPECT_EQ(limited, 54);
  EXPECT_EQ(Redis({"ZCARD", WindowKey(a.email)}).integer, 6);
  // The budget kept for the account as a whole is charged for the six judged codes and not for the
  // 54 refused ones.
  EXPECT_EQ(Redis({"ZCARD", server::CodeBudgetKey(a.id)}).integer, 6);
}

// Sends two headers of 1 MiB each. The login is judged as usual, but neither header may reach the
// tables or key names at full length.
TEST_F(TotpTest, OversizedHeadersLeaveBoundedRowsAndKeys) {
  AppAccount a = NewAppAccount("active", true);
  http::Request req =
      Post("/auth/totp/login",
           authtest::json::serialize(object{{"email", a.email}, {"code", WrongCode(a.secret)}}));
  req.headers.Set("User-Agent", std::string(1 << 20, 'u'));
  req.headers.Set("X-Forwarded-For", std::string(1 << 20, '9'));
  ExpectRefusal(Serve(std::move(req)), 401, "invalid code");
  auto rows =
      Query("SELECT ip, octet_length(user_agent)::bigint FROM auth_events WHERE user_id = $1",
            {postgres::Param::Int(a.id)});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows.value()[0].Text(0).value(), "127.0.0.1") << "not an address: the peer's";
  // Counted in bytes, not characters: the 1,048,576-byte user agent is cut to 512.
  EXPECT_EQ(rows.value()[0].Int(1).value(), 512);
  // The Redis key also uses the peer's address, so the oversized header does not end up in a key
  // name.
  EXPECT_EQ(Redis({"EXISTS", "login:finish:ip:127.0.0.1:email:" + a.email}).integer, 1);
}

// The code must be checked and marked as used in one step. Five requests stay below the limit of
// six failures, so it is the one-time rule and not throttling that stops the other four.
TEST_F(TotpTest, ConcurrentUsesOfOneCodeSucceedOnce) {
  AppAccount a = NewAppAccount("active", true);
  const std::string body =
      authtest::json::serialize(object{{"email", a.email}, {"code", Code(a.secret)}});
  std::vector<http::Request> burst;
  for (int i = 0; i < 5; ++i) burst.push_back(Post("/auth/totp/login", body));
  int ok = 0;
  for (const auto& res : ServeAll(std::move(burst))) ok += res.status == 200;
  EXPECT_EQ(ok, 1);
}

}  // namespace
