// The signed-in person's own account through the gateway's handler: signing
// out, the account API, adding and removing authenticators, the recent
// sign-in they need, and the disabled state everywhere an account is refused.
#include "server/account.hpp"

#include <functional>
#include <set>

#include "integration/auth/harness.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "totp/secret.hpp"
#include "totp/store.hpp"

namespace {

using authtest::AuthTest;
using authtest::Passkey;
using authtest::json::object;
using namespace std::chrono_literals;
namespace json = boost::json;

// Adds to the AuthTest fixture what the account tests need: session rows and app secrets written
// straight through the stores, and requests that carry a chosen session cookie. Tests can so start
// from a signed-in state without running a login, then check the outcome through the handler, the
// stores or plain SQL. Both stores share the fixture's pool_.
class AccountTest : public AuthTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, as both stores are built on its pool_.
    AuthTest::SetUp();
    sessions_ = std::make_shared<const session::Store>(pool_);
    totp_ = std::make_shared<const totp::Store>(pool_);
  }

  // A session row of the account issued `age` ago; returns its Cookie header.
  std::string SessionCookie(std::int64_t user_id, std::chrono::seconds age = 0s) {
    session::Session s;
    s.id = session::GenerateID().value();
    s.user_id = user_id;
    // Only the creation time moves back with age; the expiry stays an hour ahead. A session three
    // hours old is therefore still live, just no longer a recent sign-in.
    s.created_at = util::Clock::now() - age;
    s.expires_at = util::Clock::now() + 1h;
    s.ip = ip_;
    s.user_agent = "account-test";
    EXPECT_TRUE(loop_.Await(sessions_->Create(s)).has_value());
    // The id is signed with the harness's key. Tests forge a cookie by putting ".00" after an id
    // in place of the signature.
    return "sid=" + session::CookieValue(s.id, authtest::kHMACKey);
  }
  // Skips the four characters of "sid=" and takes the 64 of the id, leaving the signature off. The
  // argument must have the shape SessionCookie returns.
  static std::string IDOf(const std::string& cookie) { return cookie.substr(4, 64); }

  http::Response As(const std::string& cookie, std::string_view path, std::string body) {
    http::Request req = Post(path, std::move(body));
    // An empty cookie sends no Cookie header at all, which is how tests ask without a session.
    if (!cookie.empty()) req.headers.Add("Cookie", cookie);
    return Serve(std::move(req));
  }
  http::Response GetAs(const std::string& cookie, std::string_view path) {
    // Built from Post to get the same headers, Origin among them, and then turned into a GET.
    http::Request req = Post(path, "");
    req.method = "GET";
    if (!cookie.empty()) req.headers.Add("Cookie", cookie);
    return Serve(std::move(req));
  }
  bool Revoked(const std::string& id) {
    auto rows = Query("SELECT revoked FROM sessions WHERE id = $1", {postgres::Param::Text(id)});
    // A missing row or a failed query also reads as false, so a test that expects false should
    // check Live as well.
    return rows && rows->size() == 1 && rows.value()[0].Bool(0).value();
  }
  // Asks through the handler, so the signature, the session row and the account all have to be
  // accepted, not just the revoked column.
  bool Live(const std::string& cookie) { return GetAs(cookie, "/whoami").status == 200; }

  // Gives the account a verified authenticator-app secret; returns it.
  std::string WithApp(std::int64_t user_id) {
    std::string secret = totp::GenerateSecret("x@example.test", "Vantrel").value().secret;
    // The secret has to be stored before it can be marked verified.
    EXPECT_TRUE(loop_.Await(totp_->CreateOrUpdate(user_id, secret)).has_value());
    EXPECT_TRUE(loop_.Await(totp_->MarkVerified(user_id)).has_value());
    return secret;
  }
  std::int64_t AppRows(std::int64_t user_id) {
    auto rows = Query("SELECT count(*) FROM totp_secrets WHERE user_id = $1",
                      {postgres::Param::Int(user_id)});
    // A failed query gives -1, so it cannot pass for an account without an app.
    return rows ? rows.value()[0].Int(0).value() : -1;
  }
  void Disable(std::int64_t user_id) {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(loop_.Await(users_->SetStatus(user_id, user::Status::kDisabled)).has_value());
  }
  // Speaks from a new address, so that only the audit rows written from here
  // on are this test's (registering the accounts wrote some).
  void NewAddress() { ip_ = RandomIP(); }
  static std::string B64(const std::string& raw) { return util::Base64URLEncode(raw); }
  static std::string IDBody(const std::string& id) { return json::serialize(object{{"id", id}}); }

  // Adds a second passkey through the add ceremony; returns the finish reply.
  http::Response AddPasskey(const std::string& cookie, const softauthn::Credential& cred) {
    // Both steps add a factor, so the cookie must belong to a session recent enough for the
    // re-authentication window.
    http::Response begin = As(cookie, "/auth/webauthn/add/begin", "{}");
    EXPECT_EQ(begin.status, 200) << begin.body;
    object b = Body(begin);
    // txn_id ties the finish to this begin and Attest answers the options in b. The id is
    // serialized to get its quotes, while the attestation is already JSON and is inserted as it
    // is.
    return As(cookie, "/auth/webauthn/add/finish",
              R"({"txn_id":)" + json::serialize(json::value(Str(b["txn_id"]))) + R"(,"response":)" +
                  Attest(cred, b) + "}");
  }

  std::shared_ptr<const session::Store> sessions_;
  std::shared_ptr<const totp::Store> totp_;
};

TEST_F(AccountTest, LogoutRevokesTheSessionAndAlwaysClearsTheCookie) {
  Account a = NewActiveAccount();
  const std::string cookie = SessionCookie(a.id);
  ASSERT_TRUE(Live(cookie));
  const std::string kClear = "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";

  struct Case {
    std::string what, cookie;
    bool audited;
  };
  // The order matters: the first case revokes the session, so the second sends a cookie that was
  // good a moment ago. The last three have no live session to end, yet get the same reply and the
  // cleared cookie, without an audit row.
  for (const Case& c : {Case{"live session", cookie, true},
                        Case{"same cookie again", cookie, false}, Case{"no cookie", "", false},
                        Case{"forged cookie", "sid=" + std::string(64, 'a') + ".00", false}}) {
    SCOPED_TRACE(c.what);
    // Counted anew for each case, so the check covers only the row this request adds.
    std::size_t before = Audit().size();
    http::Response res = As(c.cookie, "/auth/logout", "");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"status\":\"signed out\"}\n");
    // Comparing the whole list of values also proves that just one Set-Cookie header is sent.
    EXPECT_EQ(res.headers.Values("Set-Cookie"), std::vector<std::string_view>{kClear});
    EXPECT_EQ(Audit().size(), before + (c.audited ? 1 : 0));
  }
  EXPECT_TRUE(Revoked(IDOf(cookie)));
  EXPECT_FALSE(Live(cookie));
  auto rows = Audit();
  ASSERT_FALSE(rows.empty());
  // An audit text is the event, the success flag and the detail; the detail is empty here, hence
  // the trailing space.
  EXPECT_EQ(rows.back().text, "logout true ");
  EXPECT_EQ(rows.back().user_id, a.id);
}

// A session that cannot be looked up may still be live: nothing answers as if
// signed out, no cookie is cleared, and the session works again afterwards.
TEST_F(AccountTest, OutageSignsNobodyOut) {
  Account a = NewActiveAccount();
  const std::string cookie = SessionCookie(a.id);
  // A second handler that has no database. The fixture's own handler keeps its connection, so the
  // session row can still be read after the failed calls.
  http::Handler down = WithoutDatabase();
  auto call = [&](std::string method, std::string path) {
    // Post supplies the headers; the method is set afterwards and the body is empty for a GET.
    http::Request req = Post(path, method == "POST" ? "{}" : "");
    req.method = method;
    req.headers.Add("Cookie", cookie);
    return Serve(down, std::move(req));
  };
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/auth/logout"},
                                                        {"POST", "/auth/logout/all"},
                                                        {"GET", "/api/account"},
                                                        {"POST", "/api/account/totp/remove"},
                                                        {"POST", "/auth/webauthn/add/begin"}}) {
    ExpectOutage(call(method, path), path);
  }
  // Checked apart from the API paths because the page answers in HTML.
  http::Response page = call("GET", "/account");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("temporarily unavailable"), std::string::npos) << page.body;
  EXPECT_FALSE(page.headers.Has("Set-Cookie"));
  // These go through the working database and handler: the row is untouched and the same cookie is
  // accepted again.
  EXPECT_FALSE(Revoked(IDOf(cookie)));
  EXPECT_TRUE(Live(cookie));
}

TEST_F(AccountTest, LogoutAllRevokesEveryLiveSessionOfTheAccountOnly) {
  Account a = NewActiveAccount();
  Account other = NewActiveAccount();
  // One recent session, one three hours old and one that is revoked below before the call. The
  // reply must count 2, which shows that age does not matter and that a session already revoked is
  // not counted again.
  std::vector<std::string> mine = {SessionCookie(a.id), SessionCookie(a.id, 3h),
                                   SessionCookie(a.id)};
  const std::string theirs = SessionCookie(other.id);
  ASSERT_TRUE(loop_.Await(sessions_->Revoke(a.id, IDOf(mine[2]))).value());  // already gone

  http::Response res = As(mine[0], "/auth/logout/all", "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"revoked\":2}\n");
  EXPECT_TRUE(res.headers.Get("Set-Cookie").starts_with("sid=;"));
  for (const auto& c : mine) EXPECT_FALSE(Live(c));
  // The other account's session is the control for "of the account only".
  EXPECT_TRUE(Live(theirs));
  EXPECT_EQ(AuditTexts().back(), "logout_all true revoked=2");

  // The cookie is valid here and only the Origin header is missing. The session still being live
  // afterwards shows that the refusal came before anything was revoked.
  ExpectRefusal(Serve([&] {
                  http::Request r = Post("/auth/logout/all", "");
                  r.headers.Del("Origin");
                  r.headers.Add("Cookie", theirs);
                  return r;
                }()),
                403, "missing Origin header");
  EXPECT_TRUE(Live(theirs));
}

// Every account endpoint refuses the same way without a usable session.
TEST_F(AccountTest, GateOfEveryEndpoint) {
  Account a = NewActiveAccount();
  const std::string fresh = SessionCookie(a.id);
  // Eleven minutes lies outside the window the fixture starts with, so the sensitive endpoints
  // must ask this session to sign in again. It has not expired, so the others still take it.
  const std::string stale = SessionCookie(a.id, 11min);
  Account d = NewActiveAccount();
  // The session is made before the account is disabled, so the 403 is about the account's state
  // and not about a bad session.
  const std::string disabled = SessionCookie(d.id);
  Disable(d.id);

  struct Endpoint {
    std::string method, path;
    bool sensitive;  // adds or removes a factor
  };
  const std::vector<Endpoint> endpoints = {
      {"GET", "/api/account", false},
      {"POST", "/api/account/sessions/revoke", false},
      {"POST", "/api/account/credentials/rename", false},
      {"POST", "/api/account/credentials/remove", true},
      {"POST", "/api/account/totp/remove", true},
      {"POST", "/auth/webauthn/add/begin", true},
      {"POST", "/auth/webauthn/add/finish", true},
      {"POST", "/auth/totp/add/begin", true},
      {"POST", "/auth/totp/add/finish", true},
  };
  for (const Endpoint& e : endpoints) {
    SCOPED_TRACE(e.path);
    auto call = [&](const std::string& cookie) {
      return e.method == "GET" ? GetAs(cookie, e.path) : As(cookie, e.path, "{}");
    };
    ExpectRefusal(call(""), 401, "unauthorized", "no session");
    // A real, live session id with a wrong signature: knowing the id is not enough.
    ExpectRefusal(call("sid=" + IDOf(fresh) + ".00"), 401, "unauthorized", "forged cookie");
    ExpectRefusal(call(disabled), 403, "account disabled", "disabled account");
    http::Response old = call(stale);
    if (e.sensitive) {
      ExpectRefusal(old, 401, "re-authentication required", "stale session");
    } else {
      // The body "{}" lacks the fields some endpoints want, so replies such as 400 are fine here;
      // only 401 would mean that the session's age was held against it.
      EXPECT_NE(old.status, 401) << "stale session: " << old.body;
    }
    if (e.method == "POST") {
      // Uses the fresh cookie, so the missing Origin header is the one thing wrong with the
      // request.
      http::Request r = Post(e.path, "{}");
      r.headers.Del("Origin");
      r.headers.Add("Cookie", fresh);
      ExpectRefusal(Serve(std::move(r)), 403, "missing Origin header", "no Origin");
    }
  }
  // The window is a setting.
  cfg_.reauth_window = 1h;
  // The handler has to be rebuilt before it sees the changed setting. The same 11-minute session
  // then falls inside the one-hour window.
  Rebuild();
  EXPECT_EQ(As(stale, "/auth/totp/add/begin", "{}").status, 200);
}

TEST_F(AccountTest, OverviewShowsOnlyTheAccountsOwnDataAndNoSecrets) {
  Account a = NewActiveAccount();
  const std::string app_secret = WithApp(a.id);
  const std::string cookie = SessionCookie(a.id);
  const std::string older = SessionCookie(a.id, 1h);
  Account other = NewActiveAccount();
  // The cookie is not needed; the row exists so that another account's session would show up in
  // the count if the query were too wide.
  SessionCookie(other.id);

  http::Response res = GetAs(cookie, "/api/account");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  object o = Body(res);
  EXPECT_EQ(Str(o["email"]), a.email);
  EXPECT_EQ(Str(o["username"]), a.username);
  EXPECT_EQ(o["user_id"].as_int64(), a.id);
  EXPECT_EQ(o["totp"], json::value(true));
  auto& creds = o["credentials"].as_array();
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_EQ(Str(creds[0].as_object().at("id")), B64(a.passkey.cred.id()));
  // The passkey was registered without a name and has not signed in yet, since the sessions here
  // are written directly to the store.
  EXPECT_EQ(Str(creds[0].as_object().at("name")), "");
  EXPECT_TRUE(creds[0].as_object().at("last_used_at").is_null());
  auto& sess = o["sessions"].as_array();
  ASSERT_EQ(sess.size(), 2u);  // newest first
  EXPECT_EQ(sess[0].as_object().at("current"), json::value(true));
  EXPECT_EQ(sess[1].as_object().at("current"), json::value(false));
  // A session is listed by a handle computed from its id. The raw id must not appear, as the
  // search below checks.
  EXPECT_EQ(Str(sess[1].as_object().at("id")), server::SessionHandle(IDOf(older)));
  // Searches the raw body rather than parsed fields, so a leak under an unexpected name is caught
  // too.
  for (const std::string& hidden : {IDOf(cookie), IDOf(older), app_secret, other.email}) {
    EXPECT_EQ(res.body.find(hidden), std::string::npos) << hidden;
  }
}

TEST_F(AccountTest, RevokeASessionByItsHandle) {
  Account a = NewActiveAccount();
  const std::string cookie = SessionCookie(a.id);
  const std::string phone = SessionCookie(a.id);
  Account other = NewActiveAccount();
  const std::string theirs = SessionCookie(other.id);
  NewAddress();

  struct Case {
    std::string what, body;
    int status;
    std::string text;
  };
  // A handle of another account gets the same 404 as one that does not exist, so the reply does
  // not reveal which it was. The raw session id is not accepted in place of the handle, even for
  // the account's own session.
  const std::vector<Case> cases = {
      {"bad body", "[1]", 400, "invalid body"},
      {"no id", "{}", 400, "id is required"},
      {"unknown", IDBody(std::string(32, '0')), 404, "not found"},
      {"another account's session", IDBody(server::SessionHandle(IDOf(theirs))), 404, "not found"},
      {"the raw session id", IDBody(IDOf(phone)), 404, "not found"},
  };
  for (const Case& c : cases)
    ExpectRefusal(As(cookie, "/api/account/sessions/revoke", c.body), c.status, c.text, c.what);
  // Refused requests must leave both sessions live and write no audit row.
  EXPECT_TRUE(Live(theirs));
  EXPECT_TRUE(Live(phone));
  EXPECT_TRUE(AuditTexts().empty());

  http::Response ok =
      As(cookie, "/api/account/sessions/revoke", IDBody(server::SessionHandle(IDOf(phone))));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_FALSE(Live(phone));
  EXPECT_TRUE(Live(cookie));
  // The audit row names the handle, so the raw id does not reach the log text.
  EXPECT_EQ(AuditTexts(), std::vector<std::string>{"session_revoked true session=" +
                                                   server::SessionHandle(IDOf(phone))});
}

TEST_F(AccountTest, RenameACredential) {
  Account a = NewActiveAccount();
  const std::string cookie = SessionCookie(a.id);
  Account other = NewActiveAccount();
  const std::string id = B64(a.passkey.cred.id());
  NewAddress();
  auto rename = [&](const std::string& cred, const std::string& name) {
    return As(cookie, "/api/account/credentials/rename",
              json::serialize(object{{"id", cred}, {"name", name}}));
  };
  // Reads the column directly, so a refused rename that still wrote something would show. NULL
  // appears as "<null>" to keep it apart from an empty name.
  auto stored = [&] {
    auto rows = Query("SELECT name FROM webauthn_credentials WHERE id = $1",
                      {postgres::Param::Bytes(a.passkey.cred.id())});
    return rows.value()[0].OptText(0).value().value_or("<null>");
  };
  // The limit counts characters, not bytes: 64 two-byte characters must pass although they take
  // 128 bytes, while 65 ASCII letters must fail.
  std::string u64;
  for (int i = 0; i < 64; ++i) u64 += "\xc3\xa9";  // 64 characters, 128 bytes

  struct Case {
    std::string what, cred, name;
    int status;
    std::string text, stored;
  };
  // The cases share one credential and run in order. Each refused case expects the name left by
  // the last accepted one, so moving or adding a case means adjusting the stored names after it.
  const std::vector<Case> cases = {
      {"trimmed", id, "  Work laptop \t", 200, "", "Work laptop"},
      {"64 characters", id, u64, 200, "", u64},
      {"markup is only text", id, "<b>key</b>", 200, "", "<b>key</b>"},
      {"empty", id, "", 400, "name must be 1-64 characters", "<b>key</b>"},
      {"only blanks", id, "   ", 400, "name must be 1-64 characters", "<b>key</b>"},
      {"65 characters", id, std::string(65, 'k'), 400, "name must be 1-64 characters",
       "<b>key</b>"},
      {"control character", id, "a\nb", 400, "name must be plain text", "<b>key</b>"},
      {"another account's credential", B64(other.passkey.cred.id()), "mine", 404, "not found",
       "<b>key</b>"},
      {"unknown credential", B64("nope"), "x", 404, "not found", "<b>key</b>"},
      {"not base64url", "%%%", "x", 404, "not found", "<b>key</b>"},
  };
  for (const Case& c : cases) {
    http::Response res = rename(c.cred, c.name);
    if (c.status == 200) {
      EXPECT_EQ(res.status, 200) << c.what << ": " << res.body;
    } else {
      ExpectRefusal(res, c.status, c.text, c.what);
    }
    EXPECT_EQ(stored(), c.stored) << c.what;
  }
  // Three cases succeed, so three rows are expected; the seven refusals write none.
  EXPECT_EQ(AuditTexts().size(), 3u);
  EXPECT_EQ(AuditTexts()[0], "credential_renamed true credential=" + id);
  // The page reads the name back as JSON text, escaped.
  EXPECT_NE(GetAs(cookie, "/api/account").body.find(R"("name":"\u003cb\u003ekey\u003c/b\u003e")"),
            std::string::npos);
}

TEST_F(AccountTest, RemovingFactorsNeverLeavesTheAccountWithout) {
  Account a = NewActiveAccount();
  const std::string cookie = SessionCookie(a.id);
  Account other = NewActiveAccount();
  const std::string mine = B64(a.passkey.cred.id());
  NewAddress();
  auto remove = [&](const std::string& id) {
    return As(cookie, "/api/account/credentials/remove", IDBody(id));
  };

  // The passkey is the account's only factor at this point, so the refusal is a 409 and not a 404.
  ExpectRefusal(remove(mine), 409, "cannot remove the last authenticator", "only passkey");
  ExpectRefusal(As(cookie, "/api/account/totp/remove", ""), 404, "not found", "no app");
  ExpectRefusal(remove(B64(other.passkey.cred.id())), 404, "not found", "another account's");
  ExpectRefusal(remove(B64("unknown")), 404, "not found", "unknown");
  ExpectRefusal(As(cookie, "/api/account/credentials/remove", "{}"), 400, "id is required");
  // Counting both accounts shows that no refused call deleted a row, the other account's included.
  EXPECT_EQ(Passkeys(a.id), 1);
  EXPECT_EQ(Passkeys(other.id), 1);
  EXPECT_TRUE(AuditTexts().empty());

  // With an app the passkey may go; then the app is the last factor.
  WithApp(a.id);
  // The cookie's session was not opened with this passkey and is also the one making the change,
  // so it goes on working for the steps below.
  EXPECT_EQ(remove(mine).status, 200);
  EXPECT_EQ(Passkeys(a.id), 0);
  ExpectRefusal(As(cookie, "/api/account/totp/remove", ""), 409,
                "cannot remove the last authenticator", "only app");
  // The refused removal must not have deleted the app's row.
  EXPECT_EQ(AppRows(a.id), 1);

  // With a passkey again the app may go.
  Passkey second;
  ASSERT_EQ(AddPasskey(cookie, second.cred).status, 200);
  EXPECT_EQ(As(cookie, "/api/account/totp/remove", "").status, 200);
  EXPECT_EQ(AppRows(a.id), 0);
  // The exact list also shows that the refused app removal wrote no row between the two passkey
  // changes.
  EXPECT_EQ(AuditTexts(),
            (std::vector<std::string>{"credential_removed true credential=" + mine,
                                      "credential_added true credential=" + B64(second.cred.id()),
                                      "totp_removed true "}));
}

// Removing the passkey and the app at once: one goes, the other is the last
// factor and stays. Both removals are held on their rows until both have
// read the account, as two tabs pressing "Remove" at the same moment would.
TEST_F(AccountTest, RemovingTheLastTwoFactorsAtOnceLeavesOne) {
  Account a = NewActiveAccount();
  WithApp(a.id);
  const std::string cookie = SessionCookie(a.id);
  // Only builds the requests, since ServeAllHolding has to start both together.
  auto post = [&](std::string_view path, std::string body) {
    http::Request req = Post(path, std::move(body));
    req.headers.Add("Cookie", cookie);
    return req;
  };
  // PostgreSQL runs a SELECT in a WITH clause only as far as the outer query reads it; counting
  // both makes sure that the passkey and app rows are all locked.
  auto replies = ServeAllHolding(
      "WITH c AS (SELECT 1 FROM webauthn_credentials WHERE user_id = $1 FOR UPDATE),"
      " t AS (SELECT 1 FROM totp_secrets WHERE user_id = $1 FOR UPDATE) "
      "SELECT (SELECT count(*) FROM c) + (SELECT count(*) FROM t)",
      postgres::Param::Int(a.id),
      {post("/api/account/credentials/remove", IDBody(B64(a.passkey.cred.id()))),
       post("/api/account/totp/remove", "")});
  // Either removal may win, so the statuses are compared without regard to order.
  std::multiset<int> statuses{replies[0].status, replies[1].status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << replies[0].body << replies[1].body;
  // One factor must remain, whichever it is; two successful removals would give 0 here.
  EXPECT_EQ(Passkeys(a.id) + AppRows(a.id), 1);
}

// A removed passkey or app ends the sessions it opened, elsewhere; the
// session making the change and sessions opened otherwise stay.
TEST_F(AccountTest, RemovingAFactorEndsTheSessionsItOpened) {
  Account a = NewActiveAccount();
  const std::string secret = WithApp(a.id);
  Passkey second;
  // Written straight to the store, so it belongs to none of the factors, and it also makes the
  // changes. Both are reasons for it to stay live.
  const std::string here = SessionCookie(a.id);
  ASSERT_EQ(AddPasskey(here, second.cred).status, 200);
  // The new passkey belongs to the existing account, so it must sign in under that account's user
  // handle and not its own.
  second.user_handle = a.passkey.user_handle;
  auto cookie_of = [](const http::Response& res) {
    std::string c(res.headers.Get("Set-Cookie"));
    // Keeps only the "sid=..." pair before the attributes, which is the form a Cookie header
    // needs.
    return c.substr(0, c.find(';'));
  };
  // One session per factor, so each removal below has exactly one session to end. They are opened
  // before NewAddress, which keeps their login rows out of the audit list at the end.
  http::Response by_first = Login(a.email, a.passkey);
  http::Response by_second = Login(a.email, second);
  http::Response by_app = TotpLogin(a.email, Code(secret));
  ASSERT_EQ(by_first.status, 200) << by_first.body;
  ASSERT_EQ(by_second.status, 200) << by_second.body;
  ASSERT_EQ(by_app.status, 200) << by_app.body;
  NewAddress();

  ASSERT_EQ(As(here, "/api/account/credentials/remove", IDBody(B64(a.passkey.cred.id()))).status,
            200);
  EXPECT_FALSE(Live(cookie_of(by_first)));
  // The sessions of the other passkey and of the app show that the removal goes by the factor, not
  // by the account.
  EXPECT_TRUE(Live(cookie_of(by_second)));
  EXPECT_TRUE(Live(cookie_of(by_app)));
  EXPECT_TRUE(Live(here));

  // Allowed because the second passkey is still there as a factor.
  ASSERT_EQ(As(here, "/api/account/totp/remove", "").status, 200);
  EXPECT_FALSE(Live(cookie_of(by_app)));
  EXPECT_TRUE(Live(cookie_of(by_second)));
  EXPECT_TRUE(Live(here));
  // Each detail counts one ended session: the one opened by that factor.
  EXPECT_EQ(AuditTexts(),
            (std::vector<std::string>{"credential_removed true credential=" +
                                          B64(a.passkey.cred.id()) + "; sessions ended: 1",
                                      "totp_removed true sessions ended: 1"}));
}

TEST_F(AccountTest, AddAPasskeyToTheSignedInAccount) {
  Account a = NewActiveAccount();
  const std::string cookie = SessionCookie(a.id);
  Account other = NewActiveAccount();
  const std::string theirs = SessionCookie(other.id);

  http::Response begin = As(cookie, "/auth/webauthn/add/begin", "{}");
  ASSERT_EQ(begin.status, 200) << begin.body;
  object b = Body(begin);
  auto& pk = b["options"].as_object()["publicKey"].as_object();
  // The authenticator is told which credentials the account already has.
  ASSERT_TRUE(pk.contains("excludeCredentials")) << begin.body;
  EXPECT_EQ(Str(pk["excludeCredentials"].as_array()[0].as_object()["id"]),
            B64(a.passkey.cred.id()));
  // The handle offered must be the one the first passkey was registered with, so that both
  // passkeys name the same account.
  EXPECT_EQ(util::Base64URLDecode(Str(pk["user"].as_object()["id"])), a.passkey.user_handle);

  Passkey second;
  const std::string response = Attest(second.cred, b);
  // Kept as a string because the same finish is to be sent under another account's session.
  const std::string finish_body = R"({"txn_id":)" + json::serialize(json::value(Str(b["txn_id"]))) +
                                  R"(,"response":)" + response + "}";
  // Another account cannot finish this ceremony.
  ExpectRefusal(As(theirs, "/auth/webauthn/add/finish", finish_body), 400,
                "transaction expired or unknown", "other account");
  // The refusal must not have attached the passkey to the account that sent it.
  EXPECT_EQ(Passkeys(other.id), 1);
  // Registration finish does not take it either.
  ExpectRefusal(RegisterFinish(Str(b["txn_id"]), response), 400, "transaction expired or unknown",
                "registration finish");

  // A fresh ceremony for the owner.
  http::Response fin = AddPasskey(cookie, second.cred);
  ASSERT_EQ(fin.status, 200) << fin.body;
  EXPECT_EQ(fin.body, R"({"id":")" + B64(second.cred.id()) + "\"}\n");
  EXPECT_EQ(Passkeys(a.id), 2);
  // The same authenticator twice is refused.
  ExpectRefusal(AddPasskey(cookie, second.cred), 409, "passkey already registered");
  // The repeated registration is answered with 409 and leaves the count at two.
  EXPECT_EQ(Passkeys(a.id), 2);

  // It signs in.
  second.user_handle = a.passkey.user_handle;
  // A successful login proves that the stored credential is usable and not merely listed.
  EXPECT_EQ(Login(a.email, second).status, 200);
}

TEST_F(AccountTest, ReplacingTheAppKeepsTheOldOneUntilTheNewCodeChecksOut) {
  Account a = NewActiveAccount();
  const std::string old_secret = WithApp(a.id);
  const std::string cookie = SessionCookie(a.id);

  // Begins with an app already in use; the new secret has to wait beside the old one and not
  // overwrite it.
  http::Response begin = As(cookie, "/auth/totp/add/begin", "{}");
  ASSERT_EQ(begin.status, 200) << begin.body;
  object b = Body(begin);
  const std::string fresh = Str(b["secret"]);
  EXPECT_TRUE(Str(b["qr_data_uri"]).starts_with("data:image/"));
  EXPECT_NE(fresh, old_secret);
  // A begin again before the code is entered (a reload) shows the secret
  // already waiting, so the entry made in the app stays good.
  EXPECT_EQ(Str(Body(As(cookie, "/auth/totp/add/begin", "{}"))["secret"]), fresh);

  EXPECT_EQ(TotpLogin(a.email, Code(old_secret)).status, 200);  // still the app in use
  ExpectRefusal(
      As(cookie, "/auth/totp/add/finish", json::serialize(object{{"code", WrongCode(fresh)}})), 401,
      "invalid code");
  ExpectRefusal(As(cookie, "/auth/totp/add/finish", "{}"), 400, "code is required");
  // Neither the wrong nor the missing code may switch the secret: the store still returns the old
  // one.
  EXPECT_EQ(loop_.Await(totp_->GetSecret(a.id)).value(), old_secret);

  http::Response fin =
      As(cookie, "/auth/totp/add/finish", json::serialize(object{{"code", Code(fresh)}}));
  EXPECT_EQ(fin.status, 200) << fin.body;
  EXPECT_EQ(loop_.Await(totp_->GetSecret(a.id)).value(), fresh);
  EXPECT_TRUE(loop_.Await(totp_->HasVerified(a.id)).value());
  // The waiting secret was consumed by the first finish, so repeating the same code finds no setup
  // to complete.
  ExpectRefusal(As(cookie, "/auth/totp/add/finish", json::serialize(object{{"code", Code(fresh)}})),
                400, "no TOTP secret found; start setup first", "used up");
  EXPECT_EQ(AuditTexts().back(), "totp_replaced true app replaced");

  // An account without an app sets one up the same way.
  Account b2 = NewActiveAccount();
  const std::string c2 = SessionCookie(b2.id);
  const std::string s2 = Str(Body(As(c2, "/auth/totp/add/begin", "{}"))["secret"]);
  EXPECT_EQ(As(c2, "/auth/totp/add/finish", json::serialize(object{{"code", Code(s2)}})).status,
            200);
  // The event name is the same as for a replacement; only the detail tells a first setup apart.
  EXPECT_EQ(AuditTexts().back(), "totp_replaced true app set up");
  // The code that proved the app is used up: it does not sign in again.
  ExpectRefusal(TotpLogin(b2.email, Code(s2)), 401, "code already used", "replayed");
  // A different code of the same secret works, so only the spent code is barred, not the app.
  EXPECT_EQ(TotpLogin(b2.email, Code(s2, 1)).status, 200);
}

// Wrong codes on the account page spend the same code budget as code sign-in
// (the client network's share, under the account-wide ceiling), whatever the
// address within the network: a stolen session gives no way around it.
TEST_F(AccountTest, AddingAnAppSpendsTheAccountCodeBudget) {
  Account a = NewActiveAccount();
  const std::string old_secret = WithApp(a.id);
  const std::string cookie = SessionCookie(a.id);
  const std::string fresh = Str(Body(As(cookie, "/auth/totp/add/begin", "{}"))["secret"]);
  std::string net = RandomIP();
  // Cuts the address after its last dot, so that add can append a new last number on each call:
  // the requests come from different hosts of one network.
  net.resize(net.rfind('.') + 1);
  int host = 0;
  auto add = [&](const std::string& code) {
    ip_ = net + std::to_string(1 + host++);
    return As(cookie, "/auth/totp/add/finish", json::serialize(object{{"code", code}}));
  };
  // Ten wrong codes use up the share. The eleventh request carries the right code and is still
  // refused, so the limit is applied before a code can succeed.
  for (int i = 0; i < 10; ++i) ExpectRefusal(add(WrongCode(fresh)), 401, "invalid code");
  ExpectRefusal(add(Code(fresh)), 429, "rate limited", "add finish");
  // Only the start is compared, because the waiting time at the end varies.
  EXPECT_TRUE(AuditTexts().back().starts_with("totp_replaced false rate-limited; retry after "))
      << AuditTexts().back();
  // A host that add has not used, and a correct code for the app in use: the refusal can only come
  // from the budget shared with sign-in.
  ip_ = net + "200";
  ExpectRefusal(TotpLogin(a.email, Code(old_secret)), 429, "rate limited", "code login");
  // The right code sent while limited must not have replaced the app.
  EXPECT_EQ(loop_.Await(totp_->GetSecret(a.id)).value(), old_secret);
}

// A disabled account is turned away wherever a pending one is, with its own
// text, and no enrolment makes it active again.
TEST_F(AccountTest, DisabledAccountIsRefusedEverywhere) {
  Account a = NewActiveAccount();
  const std::string secret = WithApp(a.id);
  // Started while the account was active, so the finish below arrives with a transaction that was
  // properly begun and must be refused for the account's state.
  http::Response begin = LoginBegin(a.email);  // begun before the operator acts
  ASSERT_EQ(begin.status, 200);
  Disable(a.id);

  struct Case {
    std::string what;
    std::function<http::Response()> call;
  };
  // The calls are stored as functions so that each request is made in the loop, after the account
  // has been disabled.
  const std::vector<Case> cases = {
      {"passkey login begin", [&] { return LoginBegin(a.email); }},
      {"passkey login finish",
       [&] {
         // The challenge and user handle are the right ones, so the assertion itself gives no
         // reason for the refusal.
         object b = Body(begin);
         softauthn::AssertionOptions o;
         o.challenge_b64url = Challenge(b);
         o.user_handle = a.passkey.user_handle;
         return LoginFinish(Str(b["txn_id"]), softauthn::AssertionResponseJSON(a.passkey.cred, o));
       }},
      {"code login", [&] { return TotpLogin(a.email, Code(secret)); }},
      {"passkey registration begin", [&] { return RegisterBegin(a.email, "x"); }},
      {"app setup begin", [&] { return TotpBegin(a.email, "x"); }},
      {"app setup finish", [&] { return TotpFinish(a.email, Code(secret, 1)); }},
  };
  for (const Case& c : cases) ExpectRefusal(c.call(), 403, "account disabled", c.what);
  // The registration and app setup attempts above must not have changed the status.
  EXPECT_EQ(Status(a.id), "disabled");
  // The list also holds rows from the other refusals, so the two login texts are searched for and
  // not compared by position.
  auto texts = AuditTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "login_begin false account disabled"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "login_finish false account disabled"),
            texts.end());

  // Activation moves only pending accounts.
  user::User pending = NewPendingUser();
  // Activate returns the status the account has afterwards: a pending account becomes active, a
  // second call changes nothing, and a disabled one stays disabled.
  EXPECT_EQ(loop_.Await(users_->Activate(pending.id)).value(), user::Status::kActive);
  EXPECT_EQ(loop_.Await(users_->Activate(pending.id)).value(), user::Status::kActive);
  EXPECT_EQ(loop_.Await(users_->Activate(a.id)).value(), user::Status::kDisabled);
  EXPECT_EQ(Status(a.id), "disabled");
}

}  // namespace
