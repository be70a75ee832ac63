// Passkey registration through the gateway's handler: who may begin, what the
// account becomes, and what each step leaves in the database and the audit log.
#include <regex>

#include "integration/auth/harness.hpp"

namespace {

using authtest::AuthTest;
using authtest::json::object;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""h;

// Drives the registration endpoints the way a client does: a begin request answers with a txn_id
// and the key options, and a finish request returns that txn_id with an attestation for the
// challenge. The tests then compare the response with the stored account, passkeys, roles and
// invitation, and with the audit rows or log lines. An invitation is spent by the finish that
// carries it, so its state carries over from one step to the next within a test. Tests that change
// cfg_ call Rebuild() before the requests that depend on it, and loops that compare whole audit
// lists take a new ip_ for each case.
class RegisterTest : public AuthTest {};

// Each case must fail in begin, before an account exists. The cases differ in how far the checks
// get: token missing, token unusable, then a usable token whose username is not acceptable.
TEST_F(RegisterTest, NewAddressNeedsAUsableInvitation) {
  // Holds the username that the last case asks for. The lambdas below capture it by reference, so
  // it has to outlive the cases.
  user::User taken = NewPendingUser();
  struct Case {
    std::string name;
    // Makes the invitation for the request's address (or none).
    std::function<std::string(const std::string& email)> invite;
    int status;
    std::string text;
    // The complete list of rows expected for the case. It is empty for the reserved and the short
    // username, because those two refusals write no audit row, while a taken username does.
    std::vector<std::string> audit;
  };
  const std::vector<Case> cases = {
      {"no token",
       [](const std::string&) { return std::string(); },
       403,
       "registration requires an invite",
       {"register_begin false no invite token"}},
      {"unknown token",
       [](const std::string&) { return Hex(32); },
       400,
       "invalid or expired invite",
       {"register_begin false invalid invite"}},
      {"consumed",
       [&](const std::string& e) {
         // A fresh username leaves the consumed state as the one reason for the refusal.
         std::string t = NewInvite(e, NewUsername());
         ConsumeInvite(t);
         return t;
       },
       400,
       "invalid or expired invite",
       {"register_begin false invalid invite"}},
      {"expired",
       [&](const std::string& e) { return NewInvite(e, NewUsername(), -1s); },
       400,
       "invalid or expired invite",
       {"register_begin false invalid invite"}},
      {"reserved username",
       [&](const std::string& e) { return NewInvite(e, "Admin"); },
       400,
       "username is reserved",
       {}},
      {"short username",
       [&](const std::string& e) { return NewInvite(e, "ab"); },
       400,
       "username must be 3-20 characters",
       {}},
      {"username taken",
       [&](const std::string& e) { return NewInvite(e, taken.username); },
       409,
       "email or username already taken",
       {"register_begin false email or username taken"}},
  };
  for (const auto& c : cases) {
    // A new address per case keeps rows of earlier cases out of the exact comparison below.
    ip_ = RandomIP();
    const std::string email = NewEmail("new");
    http::Response res = RegisterBegin(email, c.invite(email));
    ExpectRefusal(res, c.status, c.text, c.name);
    // A refused begin must not leave a pending account, or the next attempt for this address would
    // take the path for existing accounts.
    EXPECT_EQ(UserCount(email), 0) << c.name;
    auto rows = Audit();
    EXPECT_EQ(AuditTexts(), c.audit) << c.name;
    // There is no account to attribute the refusal to. For an address that has one, the same
    // refusals carry its id, as the pending account test expects.
    for (const auto& r : rows) EXPECT_FALSE(r.user_id.has_value()) << c.name;
  }
}

// An array and a number as email both count as a malformed body, while an empty string has the
// right type and gets the more specific message. All three are refused without an audit row.
TEST_F(RegisterTest, BodyAndAddressAreChecked) {
  ExpectRefusal(Serve(Post("/auth/webauthn/register/begin", "[1]")), 400, "invalid body");
  ExpectRefusal(Serve(Post("/auth/webauthn/register/begin", R"({"email":5})")), 400,
                "invalid body");
  ExpectRefusal(Serve(Post("/auth/webauthn/register/begin", R"({"email":""})")), 400,
                "email is required");
  EXPECT_TRUE(AuditTexts().empty());
}

// The request names a different address and username from the invitation, and the invitation must
// win on both.
TEST_F(RegisterTest, InvitationGivesTheAddressAndUsername) {
  const std::string tag = Hex(6);
  // Mixed case in the address and in the username shows the difference between them: the address
  // is stored in lower case, the username exactly as invited.
  const std::string invited = "Mixed-" + tag + "@Example.TEST";
  const std::string lower = "mixed-" + tag + "@example.test";
  const std::string username = "Inv_" + tag;
  const std::string token = NewInvite(invited, username);
  const std::string asked = NewEmail("asked");

  object req{{"email", asked}, {"username", "someone_else"}, {"invite_token", token}};
  http::Response begin = Call("/auth/webauthn/register/begin", req);
  ASSERT_EQ(begin.status, 200) << begin.body;
  EXPECT_EQ(begin.headers.Get("Content-Type"), "application/json");
  auto u = UserByEmail(lower);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->email, lower);
  EXPECT_EQ(u->username, username);
  EXPECT_EQ(u->status, user::Status::kPending);
  // The address in the request must not get an account of its own beside the invited one.
  EXPECT_EQ(UserCount(asked), 0);

  object b = Body(begin);
  std::vector<std::string> keys;
  for (const auto& kv : b) keys.emplace_back(kv.key());
  // The vector comparison fixes the order of the keys as well as their names, and an additional
  // key would fail it too.
  EXPECT_EQ(keys, (std::vector<std::string>{"enrolled_count", "options", "txn_id", "user_id"}));
  EXPECT_EQ(b["enrolled_count"], 0);
  EXPECT_EQ(b["user_id"], u->id);
  EXPECT_TRUE(std::regex_match(Str(b["txn_id"]), std::regex("[0-9a-f]{32}"))) << b["txn_id"];
  EXPECT_EQ(StrAt(b, {"options", "publicKey", "user", "name"}), lower);
  EXPECT_EQ(StrAt(b, {"options", "publicKey", "rp", "id"}), "localhost");
  EXPECT_FALSE(ConsumedAt(token).has_value()) << "begin does not consume the invitation";

  auto cred = softauthn::Credential::Make(softauthn::kES256);
  // The token goes along again because the invitation is consumed at finish, together with storing
  // the credential.
  http::Response fin = RegisterFinish(Str(b["txn_id"]), Attest(cred, b), token);
  ASSERT_EQ(fin.status, 200) << fin.body;
  // Compared as raw text, so key order and the final newline count. With the account already
  // active there is no enrolment_grant in the answer.
  EXPECT_EQ(fin.body, R"({"enrolled_count":1,"session_issued":false,"status":"active","user_id":)" +
                          std::to_string(u->id) + "}\n");
  // Registration does not sign the user in, which agrees with session_issued being false: the user
  // still has to go through login.
  EXPECT_FALSE(fin.headers.Has("Set-Cookie"));
  EXPECT_EQ(Status(u->id), "active");
  EXPECT_EQ(Roles(u->id), std::vector<std::string>{"player"});
  EXPECT_TRUE(ConsumedAt(token).has_value());

  auto rows = Audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "register_begin true new user created");
  EXPECT_EQ(rows[1].text, "register_finish true credential stored; enrolled=1 status=active");
  for (const auto& r : rows) {
    EXPECT_EQ(r.user_id, u->id);
    EXPECT_EQ(r.user_agent, "auth-test/1.0");
  }
  auto line = sink_.Matching({R"("level":"INFO")", R"("msg":"register: credential stored")"});
  ASSERT_EQ(line.size(), 1u) << sink_.Joined();
  // The log line carries the credential id in hex, so it can be matched to the credential made
  // above.
  EXPECT_NE(line[0].find(R"("user_id":)" + std::to_string(u->id) + R"(,"credential_id":")" +
                         util::HexEncode(cred.id()) + R"(","enrolled_count":1,"status":"active")"),
            std::string::npos)
      << line[0];
}

// Thresholds of 0 and -3 behave like 1: the first credential activates the account, and none
// activates without one. With 2, the first finish gives enrolled=1, status pending, no role and a
// 64 character grant; the second begin reports 1, and its finish gives enrolled=2, status active
// and one role.
TEST_F(RegisterTest, ThresholdDecidesWhenTheAccountBecomesActive) {
  struct Case {
    std::int64_t threshold;
    std::vector<std::string> statuses;  // after each finished ceremony
  };
  const std::vector<Case> cases = {
      {1, {"active"}}, {0, {"active"}}, {-3, {"active"}}, {2, {"pending", "active"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("threshold " + std::to_string(c.threshold));
    ip_ = RandomIP();
    cfg_.min_credentials_for_active = c.threshold;
    Rebuild();
    const std::string email = NewEmail("thr");
    const std::string token = NewInvite(email, NewUsername());
    std::int64_t id = 0;
    std::vector<std::string> want_audit;
    // Empty in the first round, where the unused invitation is enough. That round's finish
    // consumes the invitation, so a second begin needs the grant from the previous answer.
    std::string grant;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      const std::int64_t n = std::int64_t(i) + 1;
      http::Response begin = RegisterBegin(email, token, grant);
      ASSERT_EQ(begin.status, 200) << begin.body;
      object b = Body(begin);
      // Begin reports what is stored before this ceremony, finish what is stored after it, hence n
      // - 1 here and n below.
      EXPECT_EQ(b["enrolled_count"], n - 1);
      id = b["user_id"].as_int64();
      http::Response fin = RegisterFinish(
          Str(b["txn_id"]), Attest(softauthn::Credential::Make(softauthn::kES256), b), token);
      ASSERT_EQ(fin.status, 200) << fin.body;
      object f = Body(fin);
      EXPECT_EQ(f["enrolled_count"], n);
      EXPECT_EQ(Str(f["status"]), c.statuses[i]);
      EXPECT_EQ(Status(id), c.statuses[i]);
      // The role comes with activation and not with the first credential, so a pending account has
      // none.
      EXPECT_EQ(Roles(id).size(), c.statuses[i] == "active" ? 1u : 0u);
      // A grant for the next authenticator while the account is pending.
      grant = Str(f["enrolment_grant"]);
      // An active answer has no such key. The subscript then inserts a null, which has to come out
      // of Str as an empty string for the expected length 0.
      EXPECT_EQ(grant.size(), c.statuses[i] == "pending" ? 64u : 0u);
      // The account is created in round 0 and found pending after that, so the begin text changes
      // while the finish text follows the count.
      want_audit.push_back(i == 0 ? "register_begin true new user created"
                                  : "register_begin true adding credential to pending account");
      want_audit.push_back("register_finish true credential stored; enrolled=" + std::to_string(n) +
                           " status=" + c.statuses[i]);
    }
    EXPECT_EQ(AuditTexts(), want_audit);
  }
}

// One verified app and one passkey together reach a threshold of 2, so the two kinds of factor
// share one count when activation is decided.
TEST_F(RegisterTest, VerifiedAuthenticatorAppCountsTowardsTheThreshold) {
  cfg_.min_credentials_for_active = 2;
  Rebuild();
  const std::string email = NewEmail("app");
  const std::string token = NewInvite(email, NewUsername());
  http::Response tb = TotpBegin(email, token);
  ASSERT_EQ(tb.status, 200) << tb.body;
  // The code is computed from the secret that begin has just returned, which proves possession and
  // makes the app count as verified.
  http::Response tf = TotpFinish(email, Code(Str(Body(tb)["secret"])), token);
  ASSERT_EQ(tf.status, 200) << tf.body;
  EXPECT_EQ(Str(Body(tf)["status"]), "pending");

  // The invitation is consumed by now: the grant of the finish lets the next one in.
  http::Response begin = RegisterBegin(email, token, Str(Body(tf)["enrolment_grant"]));
  ASSERT_EQ(begin.status, 200) << begin.body;
  object b = Body(begin);
  EXPECT_EQ(b["enrolled_count"], 0) << "counts passkeys only";
  http::Response fin =
      RegisterFinish(Str(b["txn_id"]), Attest(softauthn::Credential::Make(softauthn::kES256), b));
  ASSERT_EQ(fin.status, 200) << fin.body;
  object f = Body(fin);
  // Unlike the count in begin, this one includes the app: 1 app + 1 passkey = 2, which meets the
  // threshold.
  EXPECT_EQ(f["enrolled_count"], 2);
  EXPECT_EQ(Str(f["status"]), "active");
  EXPECT_EQ(Status(b["user_id"].as_int64()), "active");
  EXPECT_EQ(AuditTexts().back(),
            "register_finish true credential stored; enrolled=2 status=active");
}

// An existing pending account does not open registration by itself: adding a credential needs an
// unused, unexpired invitation for the same address. Each refusal leaves the account pending and
// is recorded under its id.
TEST_F(RegisterTest, PendingAccountNeedsAnInvitationForItsOwnAddress) {
  struct Case {
    std::string name;
    std::function<std::string(const user::User&)> invite;
    int status;
    std::string text;
    std::string audit;
  };
  const std::vector<Case> cases = {
      {"no token", [](const user::User&) { return std::string(); }, 403,
       "registration requires an invite", "register_begin false no invite token"},
      {"unknown token", [](const user::User&) { return Hex(32); }, 400, "invalid or expired invite",
       "register_begin false invalid invite"},
      {"another address",
       [&](const user::User&) { return NewInvite(NewEmail("other"), NewUsername()); }, 400,
       "invalid or expired invite", "register_begin false invalid invite"},
      {"expired", [&](const user::User& u) { return NewInvite(u.email, u.username, -1s); }, 400,
       "invalid or expired invite", "register_begin false invalid invite"},
      {"own address, consumed",
       [&](const user::User& u) {
         std::string t = NewInvite(u.email, u.username);
         ConsumeInvite(t);
         return t;
       },
       400, "invalid or expired invite", "register_begin false invalid invite"},
      {"own address, unused, other letter case",
       [&](const user::User& u) {
         // Upper case and a leading blank make the invited address differ from the stored one in
         // spelling alone, and it must still match. The cast matters because std::toupper is
         // undefined for negative char values.
         std::string upper = u.email;
         for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
         return NewInvite(" " + upper, u.username);
       },
       200, "", "register_begin true adding credential to pending account"},
  };
  for (const auto& c : cases) {
    ip_ = RandomIP();
    // A new account per case, so an invitation made for one case cannot let in another.
    user::User u = NewPendingUser();
    http::Response res = RegisterBegin(u.email, c.invite(u));
    if (c.status == 200) {
      ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
      EXPECT_EQ(Body(res)["enrolled_count"], 0) << c.name;
      EXPECT_EQ(Body(res)["user_id"], u.id) << c.name;
    } else {
      ExpectRefusal(res, c.status, c.text, c.name);
    }
    auto rows = Audit();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].text, c.audit) << c.name;
    EXPECT_EQ(rows[0].user_id, u.id) << c.name;
    // Holds for the accepted case as well: begin adds no credential and so cannot activate the
    // account.
    EXPECT_EQ(Status(u.id), "pending") << c.name;
  }
}

// The status of the account decides before the invitation does: no token and a valid token for its
// own address get the same 409.
TEST_F(RegisterTest, ActiveAccountIsSentToLogin) {
  Account a = NewActiveAccount();
  // Changed after the account is set up, so the two begins below are the only rows expected.
  ip_ = RandomIP();
  const std::string token = NewInvite(a.email, a.username);
  for (const std::string& t : {std::string(), token}) {
    ExpectRefusal(RegisterBegin(a.email, t), 409,
                  "account already exists; use /auth/webauthn/login");
  }
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.text, "register_begin false account already active");
    EXPECT_EQ(r.user_id, a.id);
  }
  EXPECT_EQ(Passkeys(a.id), 1);
}

// Goes from the outside in: malformed body, missing fields, unknown transaction, and last an
// account that is gone. The first two stages leave no audit row, and the unknown transaction
// leaves one without a user.
TEST_F(RegisterTest, FinishRefusals) {
  const std::string path = "/auth/webauthn/register/finish";
  ExpectRefusal(Serve(Post(path, "not json")), 400, "invalid body");
  // A txn_id of the wrong type spoils the whole body, whereas leaving it out, as below, is
  // reported as a missing field.
  ExpectRefusal(Serve(Post(path, R"({"txn_id":1,"response":{}})")), 400, "invalid body");
  ExpectRefusal(Serve(Post(path, R"({"response":{}})")), 400, "txn_id and response are required");
  ExpectRefusal(Serve(Post(path, R"({"txn_id":"abc"})")), 400, "txn_id and response are required");
  EXPECT_TRUE(AuditTexts().empty());

  // The response is an empty object, yet the answer concerns the transaction: it is looked up
  // before the credential is examined.
  ExpectRefusal(RegisterFinish(Hex(16), "{}"), 400, "transaction expired or unknown");
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "register_finish false txn expired or unknown");
  EXPECT_FALSE(rows[0].user_id.has_value());

  // The account disappears between begin and finish.
  user::User u = NewPendingUser();
  http::Response begin = RegisterBegin(u.email, NewInvite(u.email, u.username));
  ASSERT_EQ(begin.status, 200) << begin.body;
  // The transaction outlives the account row, so finish gets past the transaction check and fails
  // when it looks up the user. That counts as a server error with an ERROR log line, not as a bad
  // request.
  ASSERT_TRUE(Query("DELETE FROM users WHERE id = $1", {postgres::Param::Int(u.id)}));
  object b = Body(begin);
  ExpectRefusal(
      RegisterFinish(Str(b["txn_id"]), Attest(softauthn::Credential::Make(softauthn::kES256), b)),
      500, "internal server error");
  EXPECT_EQ(sink_.Matching({R"("level":"ERROR")", "register: user lookup by handle failed"}).size(),
            1u)
      << sink_.Joined();
}

// A transaction is good for one finish, whatever the outcome. The invitation is not used up by a
// failure, so the same token can begin again with a new txn_id.
TEST_F(RegisterTest, AnyFinishUsesTheCeremonyUp) {
  const std::string email = NewEmail("used");
  const std::string token = NewInvite(email, NewUsername());
  auto cred = softauthn::Credential::Make(softauthn::kES256);

  // Not a registration response: refused without audit, and the state is gone.
  http::Response begin = RegisterBegin(email, token);
  ASSERT_EQ(begin.status, 200);
  object b = Body(begin);
  const std::int64_t id = b["user_id"].as_int64();
  // Emptied so that the check after the refusal shows that a malformed response writes nothing to
  // the log.
  sink_.Clear();
  ExpectRefusal(RegisterFinish(Str(b["txn_id"]), R"("x")"), 400, "invalid credential response");
  EXPECT_EQ(sink_.Joined(), "");
  // This attestation answers the issued challenge, so what stops it is the transaction spent by
  // the malformed attempt.
  ExpectRefusal(RegisterFinish(Str(b["txn_id"]), Attest(cred, b)), 400,
                "transaction expired or unknown");

  // Signed for another origin: verification fails, nothing is stored.
  begin = RegisterBegin(email, token);
  ASSERT_EQ(begin.status, 200);
  b = Body(begin);
  // The challenge is the current one, which leaves the foreign origin as the reason for
  // verification to fail.
  softauthn::RegistrationOptions o;
  o.challenge_b64url = Challenge(b);
  o.origin = "http://evil.test";
  ExpectRefusal(RegisterFinish(Str(b["txn_id"]), softauthn::RegistrationResponseJSON(cred, o)), 400,
                "credential verification failed");
  auto warn = sink_.Matching({R"("level":"WARN")", "register: credential verification failed",
                              R"("user_id":)" + std::to_string(id)});
  EXPECT_EQ(warn.size(), 1u) << sink_.Joined();
  ExpectRefusal(RegisterFinish(Str(b["txn_id"]), Attest(cred, b)), 400,
                "transaction expired or unknown");

  EXPECT_EQ(Passkeys(id), 0);
  EXPECT_EQ(Status(id), "pending");
  EXPECT_FALSE(ConsumedAt(token).has_value());
  // Six requests but five rows: the malformed response is the one without a trace here.
  EXPECT_EQ(AuditTexts(), (std::vector<std::string>{
                              "register_begin true new user created",
                              "register_finish false txn expired or unknown",
                              "register_begin true adding credential to pending account",
                              "register_finish false credential verification failed",
                              "register_finish false txn expired or unknown",
                          }));
}

// Credential ids are unique across accounts, so a repeat is refused whether it belongs to someone
// else or to the same account.
TEST_F(RegisterTest, CredentialIDOfAnyAccountIsRegisteredOnce) {
  Account a = NewActiveAccount();
  // With a threshold of 1 the first passkey would activate the account, and the begins in the loop
  // would be refused as already active before any duplicate is met.
  cfg_.min_credentials_for_active = 2;
  Rebuild();
  const std::string email = NewEmail("dup");
  const std::string token = NewInvite(email, NewUsername());
  const auto own = softauthn::Credential::Make(softauthn::kES256);
  // The token is given to begin but not to finish, so the invitation stays unused and can open the
  // two ceremonies in the loop.
  http::Response first = Register(email, own, token, "");
  ASSERT_EQ(first.status, 200) << first.body;
  struct Case {
    std::string name;
    const softauthn::Credential* cred;
  };
  for (const Case& c : {Case{"another account's", &a.passkey.cred}, Case{"its own again", &own}}) {
    sink_.Clear();
    http::Response fin = Register(email, *c.cred, token, token);
    ExpectRefusal(fin, 409, "credential already registered", c.name);
    // A duplicate is an expected outcome and must not be logged as a server error, even though it
    // shows up only at finish.
    EXPECT_TRUE(sink_.Matching({R"("level":"ERROR")"}).empty()) << sink_.Joined();
    EXPECT_EQ(AuditTexts().back(), "register_finish false credential already registered");
  }
  auto u = UserByEmail(email);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->status, user::Status::kPending);
  EXPECT_EQ(Passkeys(u->id), 1);
  EXPECT_EQ(Passkeys(a.id), 1);
  // The refused finishes did carry the token, so this shows that a duplicate does not consume the
  // invitation.
  EXPECT_FALSE(ConsumedAt(token).has_value());
}

// Credential, invitation, status and role stand or fall together: a write
// that fails after the credential insert leaves none of them behind.
TEST_F(RegisterTest, FailureAfterTheCredentialLeavesNothingBehind) {
  const std::string email = NewEmail("atomic");
  const std::string token = NewInvite(email, NewUsername());
  // The remainder gives a number from 0 to 999999, so the name is a plain SQL identifier that
  // needs no quoting and is unlikely to clash with another run.
  const std::string fn = "th_refuse_" + std::to_string(std::hash<std::string>{}(email) % 1000000);
  // The condition on the address limits the failure to this test's account; other updates of users
  // pass through unchanged.
  ASSERT_TRUE(Query("CREATE FUNCTION " + fn +
                    "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.email = '" + email +
                    "' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$"));
  // Only updates are refused. Begin can therefore still insert the new account, and the failure
  // comes when finish changes its row.
  ASSERT_TRUE(Query("CREATE TRIGGER " + fn +
                    " BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION " + fn + "()"));
  http::Response fin =
      Register(email, softauthn::Credential::Make(softauthn::kES256), token, token);
  // Removed before the checks, so a failed check cannot leave the trigger behind. The trigger has
  // to go first because PostgreSQL will not drop a function that a trigger depends on.
  ASSERT_TRUE(Query("DROP TRIGGER " + fn + " ON users"));
  ASSERT_TRUE(Query("DROP FUNCTION " + fn + "()"));

  ExpectRefusal(fin, 500, "internal server error");
  auto u = UserByEmail(email);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->status, user::Status::kPending);
  // The insert of the credential had already been made when the update failed, so a count of 0
  // means that it was rolled back.
  EXPECT_EQ(Passkeys(u->id), 0);
  EXPECT_TRUE(Roles(u->id).empty());
  EXPECT_FALSE(ConsumedAt(token).has_value());

  // The ceremony can be done again and now goes through.
  http::Response again =
      Register(email, softauthn::Credential::Make(softauthn::kES256), token, token);
  // The same token works again, which it could not if the failed attempt had consumed the
  // invitation.
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Passkeys(u->id), 1);
  EXPECT_TRUE(ConsumedAt(token).has_value());
}

// Once the first finish has consumed the invitation, the link no longer opens a begin by itself.
// The grant from that finish takes its place and is tied to the one account.
TEST_F(RegisterTest, UsedLinkAloneCannotEnrolOnAPendingAccount) {
  // A threshold of 2 keeps the account pending after its first passkey; at 1 there would be no
  // grant to test.
  cfg_.min_credentials_for_active = 2;
  Rebuild();
  const std::string email = NewEmail("link");
  const std::string token = NewInvite(email, NewUsername());
  http::Response first =
      Register(email, softauthn::Credential::Make(softauthn::kES256), token, token);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string grant = Str(Body(first)["enrolment_grant"]);
  ASSERT_EQ(grant.size(), 64u);
  ASSERT_TRUE(ConsumedAt(token).has_value());
  // Only a hash of the grant is kept.
  EXPECT_EQ(Redis({"EXISTS", "enrol:grant:" + grant}).integer, 0);

  // Another pending account's grant.
  const std::string other = NewEmail("link");
  // A genuine, live grant of a second account, which tells being bound to an account apart from
  // merely being known.
  const std::string other_token = NewInvite(other, NewUsername());
  http::Response other_first =
      Register(other, softauthn::Credential::Make(softauthn::kES256), other_token, other_token);
  ASSERT_EQ(other_first.status, 200) << other_first.body;
  const std::string foreign = Str(Body(other_first)["enrolment_grant"]);

  struct Case {
    std::string name;
    std::string grant;
  };
  for (const Case& c :
       {Case{"no grant", ""}, Case{"made-up grant", Hex(32)},
        Case{"another account's grant", foreign}, Case{"grant of another shape", grant + "00"},
        Case{"grant in upper case", [&] {
               // The same hex digits in another case must not match: the grant is compared as
               // exact text, unlike an address.
               std::string g = grant;
               for (auto& ch : g) ch = char(std::toupper(static_cast<unsigned char>(ch)));
               return g;
             }()}}) {
    ExpectRefusal(RegisterBegin(email, token, c.grant), 400, "invalid or expired invite", c.name);
    // Passkey and app enrolment follow the same rule, so neither may accept what the other
    // refuses. These failed attempts must not use up the real grant, which is still needed below.
    ExpectRefusal(TotpBegin(email, token, c.grant), 400, "invalid or expired invite", c.name);
  }

  // The browser holding the grant goes on, with or without the link.
  http::Response second =
      Register(email, softauthn::Credential::Make(softauthn::kES256), "", "", grant);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Str(Body(second)["status"]), "active");
  // The account is active now, so there is nothing further to enrol under a grant.
  EXPECT_FALSE(Body(second).contains("enrolment_grant"));
}

// Carrying a used invitation into a later finish is harmless, but it must not count as a second
// use.
TEST_F(RegisterTest, InvitationIsConsumedOnlyOnce) {
  cfg_.min_credentials_for_active = 2;
  Rebuild();
  const std::string email = NewEmail("once");
  const std::string token = NewInvite(email, NewUsername());
  http::Response first =
      Register(email, softauthn::Credential::Make(softauthn::kES256), token, token);
  ASSERT_EQ(first.status, 200) << first.body;
  // The time of the first use is kept for the comparison at the end, where a later value would
  // mean that the second finish had written it again.
  auto consumed = ConsumedAt(token);
  ASSERT_TRUE(consumed.has_value());

  // The second finish carries the used invitation again: it still succeeds.
  http::Response second = Register(email, softauthn::Credential::Make(softauthn::kES256), token,
                                   token, Str(Body(first)["enrolment_grant"]));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Str(Body(second)["status"]), "active");
  EXPECT_EQ(ConsumedAt(token), consumed);
}

}  // namespace
