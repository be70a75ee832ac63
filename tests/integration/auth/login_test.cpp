// Passkey login through the gateway's handler: who may begin, the session a
// finish issues, and the failed-login window in front of verification.
#include <algorithm>
#include <regex>

#include "integration/auth/harness.hpp"
#include "session/session.hpp"

namespace {

using authtest::AuthTest;
using authtest::Passkey;
using authtest::json::object;
namespace json = authtest::json;

// Runs passkey sign-in through the gateway's handler and compares each reply with what it leaves
// behind: rows in Postgres, the failure window in Redis, audit texts and log lines. Most tests
// make an account, begin a ceremony, answer its challenge with a software credential and then read
// the tables directly. The state they share sits in the harness: cfg_ is edited before Rebuild(),
// so that the requests after it meet the new settings, ip_ is switched to separate one run from
// the next, and sink_ is cleared just before the step whose log lines are to be counted.
class LoginTest : public AuthTest {
 protected:
  // Looks the credential up by its raw id. A failed query, or anything but exactly one row, gives
  // -1, which no stored counter can equal because counters are sent as unsigned 32-bit numbers.
  std::int64_t StoredSignCount(const Passkey& pk) {
    auto rows = Query("SELECT sign_count FROM webauthn_credentials WHERE id = $1",
                      {postgres::Param::Bytes(pk.cred.id())});
    return rows && rows->size() == 1 ? rows.value()[0].Int(0).value() : -1;
  }
  // Counts revoked sessions too, as the query has no filter on them. A failed query gives -1, so a
  // test that expects 0 sessions cannot pass merely because the database did not answer.
  std::int64_t SessionCount(std::int64_t user_id) {
    auto rows =
        Query("SELECT count(*) FROM sessions WHERE user_id = $1", {postgres::Param::Int(user_id)});
    return rows ? rows.value()[0].Int(0).value() : -1;
  }
  static softauthn::AssertionOptions Counter(std::uint32_t n) {
    softauthn::AssertionOptions o;
    o.sign_count = n;
    return o;
  }
  // The assertion stays well formed and fails only at the signature check, so it takes the 401
  // road, while MalformedFinish below takes the 400 one.
  static softauthn::AssertionOptions BadSignature() {
    softauthn::AssertionOptions o;
    o.flip_signature_bit = true;
    return o;
  }
  // A begun login answered with something that is not a credential.
  http::Response MalformedFinish(const std::string& email) {
    // The transaction has to be a real one: an unknown id is refused before the response is looked
    // at, and such a refusal does not count towards the window. The status is checked with EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    http::Response begin = LoginBegin(email);
    EXPECT_EQ(begin.status, 200) << begin.body;
    return LoginFinish(Str(Body(begin)["txn_id"]), R"({"type":"public-key"})");
  }
};

TEST_F(LoginTest, UnknownAddressGetsAnEmptyChallengeThatCannotBeFinished) {
  sink_.Clear();
  http::Response begin = LoginBegin(NewEmail("nobody"));
  ASSERT_EQ(begin.status, 200);
  // An address without an account gets the same 200 and a transaction id of the usual look, 32 hex
  // digits, but empty options. The pattern covers the whole body, so an extra key or a missing
  // final newline fails too.
  EXPECT_TRUE(std::regex_match(
      begin.body, std::regex(R"(\{"options":\{"publicKey":\{\}\},"txn_id":"[0-9a-f]{32}"\}\n)")))
      << begin.body;
  // Begin leaves no trace for an unknown address, neither an audit row nor a log line. The single
  // row found further down therefore comes from the finish.
  EXPECT_TRUE(AuditTexts().empty());
  EXPECT_EQ(sink_.Joined(), "");

  // The response is an empty object, yet the reply speaks of the transaction: the look-up of the
  // id comes before any reading of the credential.
  ExpectRefusal(LoginFinish(Str(Body(begin)["txn_id"]), "{}"), 400,
                "transaction expired or unknown");
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "login_finish false txn expired or unknown");
  EXPECT_FALSE(rows[0].user_id.has_value());
}

TEST_F(LoginTest, RequestRefusals) {
  struct Case {
    std::string path, body;
    int status;
    std::string text;
  };
  // The cases separate a body that does not parse or has the wrong type ("invalid body") from one
  // that parses but lacks a value. An array as the address is of the first kind, an empty string
  // of the second. For finish, an empty txn_id beside a response and a txn_id without a response
  // get the same text.
  const std::vector<Case> cases = {
      {"/auth/webauthn/login/begin", "", 400, "invalid body"},
      {"/auth/webauthn/login/begin", R"({"email":["a"]})", 400, "invalid body"},
      {"/auth/webauthn/login/begin", R"({"email":""})", 400, "email is required"},
      {"/auth/webauthn/login/finish", "{", 400, "invalid body"},
      {"/auth/webauthn/login/finish", R"({"txn_id":"","response":{}})", 400,
       "txn_id and response are required"},
      {"/auth/webauthn/login/finish", R"({"txn_id":"ab"})", 400,
       "txn_id and response are required"},
  };
  for (const auto& c : cases) {
    ExpectRefusal(Serve(Post(c.path, c.body)), c.status, c.text, c.path + " " + c.body);
  }
  // None of these requests gets far enough to be audited, since no account or transaction has been
  // named yet.
  EXPECT_TRUE(AuditTexts().empty());
}

TEST_F(LoginTest, OnlyActiveAccountsWithPasskeysCanBegin) {
  user::User pending = NewPendingUser();
  ExpectRefusal(LoginBegin(pending.email), 403,
                "account registration incomplete; add another authenticator");
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "login_begin false account pending");
  // The refusal is filed under the account, unlike the row for an unknown transaction, which has
  // no user id.
  EXPECT_EQ(rows[0].user_id, pending.id);

  user::User no_passkey = NewPendingUser();
  // Setting the status directly in the user store skips enrolment, which yields an active account
  // that has no credential at all.
  ASSERT_TRUE(loop_.Await(users_->SetStatus(no_passkey.id, user::Status::kActive)).has_value());
  sink_.Clear();
  ExpectRefusal(LoginBegin(no_passkey.email), 400,
                "no passkey registered; sign in with your authenticator app");
  // A missing passkey is an ordinary state of an account, so the refusal must not show up as a
  // server error in the log.
  EXPECT_EQ(sink_.Matching({R"("level":"ERROR")"}).size(), 0u) << sink_.Joined();
  // Still the one row from the pending account: the refusal for want of a passkey writes no audit
  // row.
  EXPECT_EQ(AuditTexts().size(), 1u);
}

TEST_F(LoginTest, SuccessIssuesASessionAndTheSignedCookie) {
  struct Case {
    config::Environment env;
    bool secure;
  };
  for (const Case& c :
       {Case{config::Environment::kDev, false}, Case{config::Environment::kProd, true}}) {
    SCOPED_TRACE(config::EnvironmentName(c.env));
    Account a = NewActiveAccount();
    // A new address for each pass. The exact audit list below has room for this pass's two rows
    // only, not for those of the pass before.
    ip_ = RandomIP();
    cfg_.env = c.env;
    Rebuild();
    sink_.Clear();
    // The counter 5 is picked up again below, where the stored count must equal it.
    http::Response res = Login(a.email, a.passkey, Counter(5));
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string sid = CookieSessionID(res);
    ASSERT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{64}"))) << res.headers.Get("Set-Cookie");
    // The body is compared as text, which also fixes the order of the keys and the closing
    // newline.
    EXPECT_EQ(res.body, R"({"session_id":")" + sid + R"(","user_id":)" + std::to_string(a.id) +
                            R"(,"username":")" + a.username + "\"}\n");
    const std::string cookie(res.headers.Get("Set-Cookie"));
    // The cookie carries the signed form of the id, recomputed here with the harness's key. The
    // semicolon in the prefix makes sure that nothing follows the signature within the value.
    EXPECT_TRUE(cookie.starts_with("sid=" + session::CookieValue(sid, authtest::kHMACKey) + ";"))
        << cookie;
    // Secure depends on the environment, absent in dev and present in prod, whereas HttpOnly is
    // expected in both.
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;

    // The lifetime is compared inside SQL and comes back as a boolean, so the test needs no
    // tolerance for clocks: both timestamps belong to the same row.
    auto rows = Query(
        "SELECT user_id, ip, user_agent, revoked, expires_at - created_at = interval '14 days' "
        "FROM sessions WHERE id = $1",
        {postgres::Param::Text(sid)});
    ASSERT_TRUE(rows && rows->size() == 1);
    auto r = rows.value()[0];
    EXPECT_EQ(r.Int(0).value(), a.id);
    EXPECT_EQ(r.Text(1).value(), ip_);
    EXPECT_EQ(r.Text(2).value(), "auth-test/1.0");
    EXPECT_FALSE(r.Bool(3).value());
    EXPECT_TRUE(r.Bool(4).value());

    // A successful finish also writes to the credential and the user: the counter it was sent and
    // both last-use times.
    EXPECT_EQ(StoredSignCount(a.passkey), 5);
    auto used = Query(
        "SELECT u.last_login_at IS NOT NULL, c.last_used_at IS NOT NULL FROM users u "
        "JOIN webauthn_credentials c ON c.user_id = u.id WHERE u.id = $1",
        {postgres::Param::Int(a.id)});
    ASSERT_TRUE(used && used->size() == 1);
    EXPECT_TRUE(used.value()[0].Bool(0).value()) << "last_login_at";
    EXPECT_TRUE(used.value()[0].Bool(1).value()) << "last_used_at";

    EXPECT_EQ(AuditTexts(),
              (std::vector<std::string>{"login_begin true challenge issued",
                                        "login_finish true session issued; user verified"}));
    // The log names the session by a short hash, never by its identifier.
    EXPECT_EQ(sink_
                  .Matching({R"("msg":"login: success")",
                             R"("session_hash":")" + session::LogHash(sid) + "\""})
                  .size(),
              1u)
        << sink_.Joined();
    EXPECT_EQ(sink_.Joined().find(sid), std::string::npos);
  }
}

TEST_F(LoginTest, ReplyNamesTheAcceptedReturnTarget) {
  // One foreign origin is allowed. A target is accepted if it is a path on the own site or lies
  // under this origin; any other is dropped from the reply without failing the login, so each case
  // below expects 200.
  cfg_.return_origins = {"https://app.example.org"};
  Rebuild();
  struct Case {
    std::optional<std::string> asked;
    std::optional<std::string> named;  // as the reply writes it
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"/projects/x?tab=2&q=a%20b", R"("/projects/x?tab=2\u0026q=a%20b")"},
      {"https://app.example.org/p#f", R"("https://app.example.org/p#f")"},
      {"//evil.example/x", std::nullopt},
      {"https://evil.example/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
  };
  Account a = NewActiveAccount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.value_or("(none)"));
    // The text begins with a comma because it continues a JSON object. Without a target the field
    // is left out altogether, which is a different request from the last case, where it is present
    // but empty.
    std::string extra =
        c.asked ? R"(,"return_to":)" + json::serialize(json::value(*c.asked)) : std::string();
    http::Response res = Login(a.email, a.passkey, {}, extra);
    ASSERT_EQ(res.status, 200) << res.body;
    std::string rest = R"("session_id":")" + CookieSessionID(res) + R"(","user_id":)" +
                       std::to_string(a.id) + R"(,"username":")" + a.username + "\"}\n";
    // An accepted target adds return_to as the first key. Otherwise the key is missing entirely
    // rather than null or empty, so the body opens with session_id.
    EXPECT_EQ(res.body, c.named ? R"({"return_to":)" + *c.named + "," + rest : "{" + rest);
  }
}

TEST_F(LoginTest, CookieDomainScopesTheSessionCookie) {
  cfg_.cookie_domain = "example.org";
  Rebuild();
  Account a = NewActiveAccount();
  http::Response res = Login(a.email, a.passkey);
  ASSERT_EQ(res.status, 200) << res.body;
  std::string cookie(res.headers.Get("Set-Cookie"));
  // Domain is expected between Path and Expires. The comparison stops at "Expires=" because the
  // date after it changes with every run.
  EXPECT_TRUE(
      cookie.starts_with("sid=" + session::CookieValue(CookieSessionID(res), authtest::kHMACKey) +
                         "; Path=/; Domain=example.org; Expires="))
      << cookie;
}

TEST_F(LoginTest, CounterThatDoesNotAdvanceStillSignsIn) {
  Account a = NewActiveAccount();
  struct Step {
    std::uint32_t sent;
    std::int64_t stored;
  };
  ip_ = RandomIP();
  // The stored counter only ever rises: 7 is stored, a second 7 and then 3 leave it at 7, and 8
  // moves it on to 8. All four logins succeed, because a counter that stands still or falls is
  // reported but not refused.
  for (const Step& s : {Step{7, 7}, Step{7, 7}, Step{3, 7}, Step{8, 8}}) {
    http::Response res = Login(a.email, a.passkey, Counter(s.sent));
    EXPECT_EQ(res.status, 200) << "counter " << s.sent << ": " << res.body;
    EXPECT_EQ(StoredSignCount(a.passkey), s.stored) << "counter " << s.sent;
  }
  // The two counters that did not advance are reported as possible clones.
  EXPECT_EQ(sink_
                .Matching({R"("level":"WARN")", "login: possible cloned authenticator",
                           R"("user_id":)" + std::to_string(a.id)})
                .size(),
            2u)
      << sink_.Joined();
  // A suspected clone gets a row of its own besides the usual success row. Four logins, two of
  // them suspect, thus give two clone rows and four success rows.
  auto texts = AuditTexts();
  EXPECT_EQ(
      std::count(texts.begin(), texts.end(), "login_finish true possible cloned authenticator"), 2);
  EXPECT_EQ(
      std::count(texts.begin(), texts.end(), "login_finish true session issued; user verified"), 4);
}

TEST_F(LoginTest, FailedAssertionsFillTheWindowForThatAddressAndAccount) {
  Account a = NewActiveAccount();
  Account b = NewActiveAccount();
  // Kept so that the test can come back to this address after trying another, and find its full
  // window again.
  const std::string home = ip_;
  const std::string key = WindowKey(a.email);

  // Neither an unknown transaction nor a success counts.
  ExpectRefusal(LoginFinish(Hex(16), "{}"), 400, "transaction expired or unknown");
  ASSERT_EQ(Login(a.email, a.passkey, Counter(1)).status, 200);
  // Each pass adds two failures, one malformed response and one bad signature, so three passes
  // make the six entries counted below. Both the 400 and the 401 refusals count.
  for (int i = 0; i < 3; ++i) {
    ExpectRefusal(MalformedFinish(a.email), 400, "invalid assertion response");
    ExpectRefusal(Login(a.email, a.passkey, BadSignature()), 401, "login failed");
  }
  EXPECT_EQ(Redis({"ZCARD", key}).integer, 6);
  auto texts = AuditTexts();
  EXPECT_EQ(
      std::count(texts.begin(), texts.end(), "login_finish false malformed assertion response"), 3);
  EXPECT_EQ(
      std::count(texts.begin(), texts.end(), "login_finish false assertion verification failed"),
      3);
  // Only the three bad signatures are expected under this message; the malformed responses never
  // got as far as verification.
  EXPECT_EQ(sink_
                .Matching({R"("level":"WARN")", "login: assertion verification failed",
                           R"("user_id":)" + std::to_string(a.id)})
                .size(),
            3u);

  sink_.Clear();
  // This assertion is valid and its counter would advance, so only the full window can be what
  // refuses it.
  http::Response limited = Login(a.email, a.passkey, Counter(50));
  ExpectRefusal(limited, 429, "rate limited");
  // The header gives seconds until the window has room again. The failures are only moments old,
  // so nearly the whole hour is left; the lower bound of 3500 allows the test about 100 seconds to
  // get here.
  const int retry = std::stoi(std::string(limited.headers.Get("Retry-After")));
  EXPECT_GE(retry, 3500);
  EXPECT_LE(retry, 3600);
  EXPECT_EQ(StoredSignCount(a.passkey), 1) << "the assertion was not verified";
  EXPECT_EQ(Redis({"ZCARD", key}).integer, 6) << "a refusal is not itself a failure";
  auto audit = Audit();
  ASSERT_FALSE(audit.empty());
  // The audit text writes the wait as a duration. "1h0m0s" is the case where less than a second
  // seems to have passed, and the 58m and 59m forms give a slow run some room.
  EXPECT_TRUE(
      std::regex_match(audit.back().text, std::regex("login_finish false rate-limited; retry after "
                                                     "(59m[0-9]{1,2}s|58m[0-9]{1,2}s|1h0m0s)")))
      << audit.back().text;
  // The refusal comes before verification, but the account is already known by then and the row
  // names it.
  EXPECT_EQ(audit.back().user_id, a.id);
  auto limited_lines = sink_.Matching({R"("level":"INFO")", R"("msg":"login: rate-limited")",
                                       R"("user_id":)" + std::to_string(a.id)});
  ASSERT_EQ(limited_lines.size(), 1u) << sink_.Joined();
  EXPECT_TRUE(std::regex_search(limited_lines[0],
                                std::regex(R"re("retry_after":"(59m[0-9]{1,2}s|1h0m0s)")re")))
      << "a duration text: " << limited_lines[0];

  // The same account from another address, and another account from this one.
  ip_ = RandomIP();
  EXPECT_EQ(Login(a.email, a.passkey, Counter(60)).status, 200);
  ip_ = home;
  EXPECT_EQ(Login(b.email, b.passkey, Counter(60)).status, 200);
  // The window belongs to the pair of address and account. The success from the other address did
  // not empty it, and the success of the second account here did not either, so the first account
  // is still refused at home.
  EXPECT_EQ(Login(a.email, a.passkey, Counter(70)).status, 429);
}

TEST_F(LoginTest, WindowSwitchedOffIsNeverTouched) {
  // Zero switches the window off rather than allowing no failures at all.
  cfg_.rate_limit.login_finish_per_hour = 0;
  Rebuild();
  Account a = NewActiveAccount();
  // Seven failures are one more than the six that fill the window in the test above, so the login
  // after them would be refused if failures were still being counted.
  for (int i = 0; i < 7; ++i) {
    ExpectRefusal(Login(a.email, a.passkey, BadSignature()), 401, "login failed");
  }
  EXPECT_EQ(Login(a.email, a.passkey, Counter(3)).status, 200);
  // The key does not exist at all, so the failures were not merely ignored but never recorded.
  EXPECT_EQ(Redis({"EXISTS", WindowKey(a.email)}).integer, 0);
}

TEST_F(LoginTest, WindowThatRedisCannotServeFailsOpen) {
  Account a = NewActiveAccount();
  // A plain string where the window's sorted set belongs: every script on
  // this key fails, while the ceremony states work as usual.
  const std::string key = WindowKey(a.email);
  // Redis answers sorted-set commands on a string key with a type error. The expiry of 300 seconds
  // removes the key by itself, so the test has no clean-up to do.
  Redis({"SET", key, "not a sorted set", "EX", "300"});

  sink_.Clear();
  // Failing open skips the limit, not the verification: a bad signature is still refused with 401.
  ExpectRefusal(Login(a.email, a.passkey, BadSignature()), 401, "login failed");
  EXPECT_EQ(
      sink_.Matching({R"("level":"WARN")", "login: ratelimit check failed (failing open)"}).size(),
      1u)
      << sink_.Joined();
  // This filter is wider than the one above and takes in any warning that mentions the limiter. A
  // count of one means that the line already found is the only one.
  EXPECT_EQ(sink_.Matching({R"("level":"WARN")", "ratelimit"}).size(), 1u)
      << "the failure was counted up front, so nothing more is written: " << sink_.Joined();

  sink_.Clear();
  // The other half of failing open: a good assertion gets in and its counter is stored, with one
  // warning for this request as well.
  EXPECT_EQ(Login(a.email, a.passkey, Counter(4)).status, 200);
  EXPECT_EQ(sink_.Matching({"login: ratelimit check failed (failing open)"}).size(), 1u);
  EXPECT_EQ(StoredSignCount(a.passkey), 4);
}

// An account that cannot be looked up is no refused login: no "login failed",
// no failed attempt counted, no session.
TEST_F(LoginTest, FinishDuringAnOutageIsNoRefusal) {
  Account a = NewActiveAccount();
  http::Response begin = LoginBegin(a.email);
  ASSERT_EQ(begin.status, 200) << begin.body;
  object b = Body(begin);
  // Begin went through the normal handler, so the transaction exists. Only the finish is sent to a
  // handler that has no database.
  http::Handler down = WithoutDatabase();
  ExpectOutage(Serve(down, LoginFinishRequest(b, a.passkey)));
  // The test's own queries do not pass through that handler, so they can still show that no
  // session was made.
  EXPECT_EQ(SessionCount(a.id), 0);
  // The row of the successful begin may be there; what must not appear is any finish, whether
  // marked true or false.
  for (const auto& t : AuditTexts()) EXPECT_FALSE(t.starts_with("login_finish")) << t;
}

TEST_F(LoginTest, CeremonyOfAnotherKindOrAccountIsRefused) {
  // A registration transaction is not found among the login ones, and is
  // left for its own finish.
  user::User u = NewPendingUser();
  const std::string token = NewInvite(u.email, u.username);
  http::Response begin = RegisterBegin(u.email, token);
  ASSERT_EQ(begin.status, 200) << begin.body;
  object b = Body(begin);
  auto cred = softauthn::Credential::Make(softauthn::kES256);
  // The same credential answers the same challenge twice, first at the login finish and then at
  // the right one. The 200 below shows that the wrong finish did not use the transaction up.
  ExpectRefusal(LoginFinish(Str(b["txn_id"]), Attest(cred, b)), 400,
                "transaction expired or unknown");
  EXPECT_EQ(RegisterFinish(Str(b["txn_id"]), Attest(cred, b)).status, 200);

  // The account disappears between begin and finish.
  Account gone = NewActiveAccount();
  // The audit check below expects exactly two rows, the begin and the finish of this ceremony, so
  // it must not share an address with the steps above.
  ip_ = RandomIP();
  http::Response lb = LoginBegin(gone.email);
  ASSERT_EQ(lb.status, 200);
  ASSERT_TRUE(Query("DELETE FROM users WHERE id = $1", {postgres::Param::Int(gone.id)}));
  // Begin and finish are sent separately here because Login would run both in one call and leave
  // no moment in between to delete the account.
  softauthn::AssertionOptions o;
  o.challenge_b64url = Challenge(Body(lb));
  o.user_handle = gone.passkey.user_handle;
  sink_.Clear();
  ExpectRefusal(
      LoginFinish(Str(Body(lb)["txn_id"]), softauthn::AssertionResponseJSON(gone.passkey.cred, o)),
      401, "login failed");
  EXPECT_EQ(sink_.Matching({R"("level":"WARN")", "login: user lookup by handle failed"}).size(),
            1u);
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].text, "login_finish false user handle not found");
  // With the user gone there is no account to file the row under, so only the text tells what
  // happened.
  EXPECT_FALSE(rows[1].user_id.has_value());
  EXPECT_EQ(SessionCount(gone.id), 0);
}

TEST_F(LoginTest, DiscoverableLoginTakesTheAccountFromTheUserHandle) {
  Account a = NewActiveAccount();
  Account other = NewActiveAccount();
  Account pending = NewActiveAccount();
  // The account is made active first, so that it owns a registered passkey, and is then set back.
  // The refusal must come from its status and not from a missing credential.
  ASSERT_TRUE(Query("UPDATE users SET status = 'pending' WHERE id = $1",
                    {postgres::Param::Int(pending.id)}));
  ip_ = RandomIP();
  // Begins a ceremony without an address and answers it with cred, naming
  // handle (none when empty).
  auto login = [&](const Passkey& pk, const std::string& handle) {
    http::Response begin = Serve(Post("/auth/webauthn/login/discoverable/begin", "{}"));
    EXPECT_EQ(begin.status, 200) << begin.body;
    object b = Body(begin);
    // Without an address the server does not know whose passkeys to list, so the key is left out
    // of the options instead of being sent as an empty list.
    EXPECT_EQ(b["options"].as_object()["publicKey"].as_object().if_contains("allowCredentials"),
              nullptr);
    softauthn::AssertionOptions o;
    o.challenge_b64url = Challenge(b);
    o.user_handle = handle;
    return LoginFinish(Str(b["txn_id"]), softauthn::AssertionResponseJSON(pk.cred, o));
  };

  http::Response ok = login(a.passkey, a.passkey.user_handle);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Str(Body(ok)["username"]), a.username);
  EXPECT_EQ(SessionCount(a.id), 1);
  // The list holds the finish alone: a begin without an address writes no audit row, unlike one
  // that names an account.
  EXPECT_EQ(AuditTexts(),
            std::vector<std::string>{"login_finish true session issued; user verified"});

  struct Case {
    std::string name;
    // A reference to a passkey of the accounts above, which live until the end of the test and so
    // outlast the cases.
    const Passkey& pk;
    std::string handle;
    int status;
    std::string text, audit;
  };
  // The second case pairs one account's credential with the handle of another. The handle is
  // found, so the login fails at verification and not at the look-up, which is where the case
  // without a handle ends. To the client both look the same; only the audit text tells them apart.
  const std::vector<Case> cases = {
      {"no user handle", a.passkey, "", 401, "login failed",
       "login_finish false user handle not found"},
      {"another account's handle", a.passkey, other.passkey.user_handle, 401, "login failed",
       "login_finish false assertion verification failed"},
      {"pending account", pending.passkey, pending.passkey.user_handle, 403,
       "account registration incomplete; add another authenticator",
       "login_finish false account pending"},
  };
  for (const auto& c : cases) {
    ExpectRefusal(login(c.pk, c.handle), c.status, c.text, c.name);
    EXPECT_EQ(AuditTexts().back(), c.audit) << c.name;
  }
  // The one session is from the successful login at the top; none of the refused cases added
  // another.
  EXPECT_EQ(SessionCount(a.id), 1);
  EXPECT_EQ(SessionCount(other.id), 0);
  EXPECT_EQ(SessionCount(pending.id), 0);
}

// User verification: the setting goes out in the options and decides
// whether the UV flag is needed; a sign-in without an address always needs
// it, since the discoverable passkey is its only factor. The audit row says
// whether the person was verified.
TEST_F(LoginTest, UserVerificationAsConfigured) {
  // discoverable chooses which begin is used, and uv is the flag the authenticator sets in its
  // answer. An address-based login without the flag passes under "preferred" and fails under
  // "required", while a discoverable one fails without it even under "discouraged".
  struct Case {
    std::string setting;
    bool discoverable, uv;
    int status;
    std::string audit;
  } cases[] = {
      {"preferred", false, false, 200, "login_finish true session issued; user not verified"},
      {"preferred", false, true, 200, "login_finish true session issued; user verified"},
      {"required", false, false, 401, "login_finish false assertion verification failed"},
      {"required", false, true, 200, "login_finish true session issued; user verified"},
      {"discouraged", true, false, 401, "login_finish false assertion verification failed"},
      {"preferred", true, false, 401, "login_finish false assertion verification failed"},
      {"discouraged", true, true, 200, "login_finish true session issued; user verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + (c.discoverable ? " without address" : " with address") +
                 (c.uv ? ", verified" : ", not verified"));
    // Each case has an account of its own, so its session count can be compared with exactly 1 or
    // 0.
    Account a = NewActiveAccount();
    cfg_.webauthn_user_verification = c.setting;
    Rebuild();
    ip_ = RandomIP();
    http::Response begin = c.discoverable
                               ? Serve(Post("/auth/webauthn/login/discoverable/begin", "{}"))
                               : LoginBegin(a.email);
    ASSERT_EQ(begin.status, 200) << begin.body;
    object b = Body(begin);
    // For a login without an address the options say "required" whatever the setting is, which
    // matches what the finish then enforces.
    EXPECT_EQ(StrAt(b, {"options", "publicKey", "userVerification"}),
              c.discoverable ? "required" : c.setting);
    softauthn::AssertionOptions o;
    o.flags.uv = c.uv;
    http::Response res = Serve(LoginFinishRequest(b, a.passkey, o));
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(SessionCount(a.id), c.status == 200 ? 1 : 0);
    EXPECT_EQ(AuditTexts().back(), c.audit);
  }
}

}  // namespace
