// The session middleware, RequireSession, /whoami and the development
// endpoint against a real database.
#include <gtest/gtest.h>

#include "integration/session/harness.hpp"
#include "server/debug.hpp"
#include "server/session_handlers.hpp"

namespace {

using postgres::Param;
using sessiontest::kClearing;
using sessiontest::kKey;
using sessiontest::SessionHarness;

// Checks the session routes through the gateway's handler: which status and body a reply has,
// whether the cookie is kept, cleared or issued, and what is logged. A test typically makes an
// account with NewUser and a row with NewSession, puts one of them in some state, then serves a
// request with the cookie. Post builds the request for /debug/session, the route here that issues
// sessions itself. The log sink gathers records over a whole test unless cleared, so an empty or
// counted log covers the requests made so far.
class SessionRoutesTest : public SessionHarness {
 protected:
  http::Request Post(std::string body) {
    http::Request req = Get("/debug/session");
    req.method = "POST";
    req.headers.Add("Origin", "http://gateway.test");
    req.headers.Add("User-Agent", "routes-test");
    req.remote_addr = "127.0.0.1:4711";
    req.body = std::move(body);
    return req;
  }

  // roles is inserted as raw JSON, so callers pass null or an array. The result is compared byte
  // for byte, including key order and the final newline. Values are not escaped, which holds
  // because NewUser builds them from a plain prefix and hex digits.
  std::string WhoamiJSON(const user::User& u, std::string_view roles) {
    return R"({"email":")" + u.email + R"(","roles":)" + std::string(roles) + R"(,"user_id":)" +
           std::to_string(u.id) + R"(,"username":")" + u.username + "\"}\n";
  }

  void Revoke(const std::string& cookie) {
    ASSERT_TRUE(
        Query("UPDATE sessions SET revoked = true WHERE id = $1", {Param::Text(IDOf(cookie))}));
  }
};

TEST_F(SessionRoutesTest, WhoamiAnswersWithTheAccountAndItsRoles) {
  user::User u = NewUser();
  const std::string cookie = NewSession(u.id);

  http::Response res = Serve(Get("/whoami", cookie));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  // An account without roles gets null, not an empty array.
  EXPECT_EQ(res.body, WhoamiJSON(u, "null"));
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));

  // The role is added after the session was made and shows on the next request with the same
  // cookie, so roles are not fixed when the session is issued.
  ASSERT_TRUE(loop_.Await(users_->AssignRole(u.id, "player")));
  res = Serve(Get("/whoami", cookie));
  EXPECT_EQ(res.body, WhoamiJSON(u, R"(["player"])"));
}

TEST_F(SessionRoutesTest, RequestsWithoutAUsableCookieAreSignedOut) {
  user::User u = NewUser();
  const std::string good = NewSession(u.id);
  const std::string id = IDOf(good);
  struct Case {
    std::string name;
    std::string cookie;
  };
  // Where a cookie is sent, its id belongs to a live session, so the refusal comes from the
  // cookie's form or signature and not from the row.
  const std::vector<Case> cases = {
      {"no cookie", ""},
      {"no dot", "sid=" + id},
      {"signed with another key",
       "sid=" + session::CookieValue(id, "some other key of sufficient length!!")},
      {"forged signature", "sid=" + id + "." + std::string(64, 'f')},
  };
  for (const auto& c : cases) {
    // Each case judges only the records of its own request.
    sink_.Clear();
    http::Response res = Serve(Get("/whoami", c.cookie));
    EXPECT_EQ(res.status, 401) << c.name;
    EXPECT_EQ(res.body, "unauthorized\n") << c.name;
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_FALSE(res.headers.Has("Set-Cookie")) << c.name << ": a bad cookie is kept";

    // Only a wrong signature is logged, at DEBUG; a cookie without a dot is treated as quietly as
    // no cookie.
    const bool bad_signature = c.name == "signed with another key" || c.name == "forged signature";
    if (bad_signature) {
      std::string line = sink_.Find({R"("level":"DEBUG")", R"("msg":"invalid session cookie")"});
      EXPECT_NE(line.find(R"("error":"invalid session signature")"), std::string::npos) << line;
    } else {
      EXPECT_EQ(sink_.Joined(), "") << c.name;
    }
  }
}

TEST_F(SessionRoutesTest, GoneSessionsGetTheClearingCookie) {
  user::User u = NewUser();
  const std::string revoked = NewSession(u.id);
  Revoke(revoked);
  const std::string expired = NewSession(u.id, std::chrono::seconds(-1));

  // Both kinds of route clear the cookie: /whoami with its 401, the page at / with its redirect to
  // /login.
  for (const std::string& cookie : {revoked, expired}) {
    http::Response whoami = Serve(Get("/whoami", cookie));
    EXPECT_EQ(whoami.status, 401);
    EXPECT_EQ(whoami.headers.Values("Set-Cookie"), std::vector<std::string_view>{kClearing});

    http::Response page = Serve(Get("/", cookie));
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.headers.Get("Location"), "/login");
    EXPECT_EQ(page.headers.Values("Set-Cookie"), std::vector<std::string_view>{kClearing});
  }
  // Nothing was cleared from the sink, so this holds for all four requests.
  EXPECT_EQ(sink_.Joined(), "");
}

TEST_F(SessionRoutesTest, SessionOfADeletedAccount) {
  user::User u = NewUser();
  const std::string cookie = NewSession(u.id);
  ASSERT_TRUE(Query("DELETE FROM users WHERE id = $1", {Param::Int(u.id)}));

  http::Response whoami = Serve(Get("/whoami", cookie));
  EXPECT_EQ(whoami.status, 401);
  EXPECT_EQ(whoami.body, "unauthorized\n");
  std::string warn = sink_.Find({R"("level":"WARN")", "session references missing user"});
  // user_id and session_hash are matched as one fragment, so they must stand next to each other in
  // this order.
  EXPECT_NE(warn.find(R"("user_id":)" + std::to_string(u.id) + R"(,"session_hash":")" +
                      session::LogHash(IDOf(cookie)) + "\""),
            std::string::npos)
      << warn;
  EXPECT_EQ(warn.find(IDOf(cookie)), std::string::npos) << warn;

  // The session row itself is live, so the cookie stays.
  http::Response page = Serve(Get("/", cookie));
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.headers.Get("Location"), "/login");
  EXPECT_FALSE(page.headers.Has("Set-Cookie"));
}

// Only an active account's session is served, on every route that reads one:
// a disabled or pending account keeps its rows but reaches nothing.
TEST_F(SessionRoutesTest, EverySessionRouteServesOnlyActiveAccounts) {
  struct Route {
    std::string path;
    int active, pending, disabled;
  };
  // The pages / and /account redirect either kind of inactive account to /login. The other routes
  // tell them apart, 401 for pending and 403 for disabled, except the two proxy endpoints, which
  // give 401 for both. /auth/forward does not redirect here because Get sends neither Accept nor
  // forwarding headers.
  const std::vector<Route> routes = {
      {"/", 200, 302, 302},
      {"/whoami", 200, 401, 403},
      {"/hello.wasm", 200, 401, 403},
      {"/odin.js", 200, 401, 403},
      {"/account", 200, 302, 302},
      {"/api/account", 200, 401, 403},
      {"/auth/verify", 200, 401, 401},
      {"/auth/forward", 200, 401, 401},
  };
  for (std::string status : {"active", "pending", "disabled"}) {
    // One account and one cookie serve all routes for a status, so no route may disturb the
    // session for the next.
    user::User u = NewUser("route", status);
    const std::string cookie = NewSession(u.id);
    for (const Route& r : routes) {
      SCOPED_TRACE(r.path + " for a " + status + " account");
      const int want = status == "active" ? r.active : status == "pending" ? r.pending : r.disabled;
      http::Response res = Serve(Get(r.path, cookie));
      EXPECT_EQ(res.status, want) << res.body;
      if (want == 302) {
        EXPECT_EQ(res.headers.Get("Location"), "/login");
      }
      if (want == 403) {
        EXPECT_EQ(res.body, "account disabled\n");
      }
      if (want != 200) {
        EXPECT_FALSE(res.headers.Has("Remote-User"));
        EXPECT_EQ(res.body.find(u.username), std::string::npos);
      }
      // The session row stays: enabling the account again brings it back.
      EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    }
  }
}

// An outage must not sign anyone out: the cookie stays, API routes answer
// 503 and what a browser loads as a page gets the short unavailable page.
TEST_F(SessionRoutesTest, DatabaseFailureKeepsTheCookie) {
  user::User u = NewUser();
  const std::string cookie = NewSession(u.id);
  // The pool is opened and closed at once, so lookups through a store over it fail while pool_,
  // which wrote the session, still works.
  auto closed = loop_.Await(postgres::Pool::New({}, testenv::PostgresDSN()));
  ASSERT_TRUE(closed.has_value());
  (*closed)->Close();
  // The session and its account are read in one statement, once.
  http::Handler no_sessions = Routes(std::make_shared<const session::Store>(*closed));

  struct Case {
    std::string name;
    const http::Handler* handler;
    std::string path;
    bool page;
  };
  // Only /whoami gets the plain text. The wasm and script paths get the HTML page here, although
  // they answer a pending account with 401 rather than a redirect.
  const std::vector<Case> cases = {
      {"session lookup, whoami", &no_sessions, "/whoami", false},
      {"session lookup, shell", &no_sessions, "/", true},
      {"session lookup, other path", &no_sessions, "/some/page", true},
      {"session lookup, wasm", &no_sessions, "/hello.wasm", true},
      {"session lookup, script", &no_sessions, "/odin.js", true},
  };
  for (const auto& tc : cases) {
    http::Response res = Serve(*tc.handler, Get(tc.path, cookie));
    EXPECT_EQ(res.status, 503) << tc.name;
    EXPECT_EQ(res.headers.Get("Retry-After"), "5") << tc.name;
    EXPECT_FALSE(res.headers.Has("Set-Cookie")) << tc.name;
    if (tc.page) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8") << tc.name;
      EXPECT_NE(res.body.find("temporarily unavailable"), std::string::npos) << tc.name;
    } else {
      EXPECT_EQ(res.body, "service unavailable\n") << tc.name;
    }
  }
  int warned = 0;
  for (const auto& line : sink_.Lines()) {
    if (line.find(R"("msg":"session lookup failed")") == std::string::npos) continue;
    ++warned;
    EXPECT_NE(line.find(R"("level":"WARN")"), std::string::npos) << line;
    // The session is named by a short hash, never by the id the cookie carries.
    EXPECT_NE(line.find(R"("session_hash":")" + session::LogHash(IDOf(cookie)) + "\""),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find(IDOf(cookie)), std::string::npos) << line;
    EXPECT_NE(line.find(R"("error":"get session with holder: )"), std::string::npos) << line;
  }
  EXPECT_EQ(warned, 5);  // one per request whose session could not be looked up

  // Without a cookie an outage changes nothing: the request is simply signed out.
  http::Response anon = Serve(no_sessions, Get("/whoami"));
  EXPECT_EQ(anon.status, 401);
}

TEST_F(SessionRoutesTest, DebugSessionRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // A body that parses but names no user, {} or null, ends as 404. A user_id that is a string or a
  // fraction, a body that is an array, and empty or cut-off JSON are 400.
  const std::vector<Case> cases = {
      {"{}", 404, "user not found\n"},
      {"null", 404, "user not found\n"},
      {R"({"user_id":"1"})", 400, "invalid body\n"},
      {R"({"user_id":1.5})", 400, "invalid body\n"},
      {"[1]", 400, "invalid body\n"},
      {"", 400, "invalid body\n"},
      {R"({"user_id":)", 400, "invalid body\n"},
  };
  for (const auto& c : cases) {
    http::Response res = Serve(Post(c.body));
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.text) << c.body;
    EXPECT_FALSE(res.headers.Has("Set-Cookie")) << c.body;
  }
}

TEST_F(SessionRoutesTest, DebugSessionIssuesALiveSession) {
  user::User u = NewUser();  // pending: the status is not looked at
  http::Response first = Serve(Post(R"({"user_id":)" + std::to_string(u.id) + "}"));
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/json");

  // {"expires_at":"...","session_id":"<64 hex>","user_id":N}
  const std::string& body = first.body;
  // The key starts with the quote that closes the expires_at value, so the id begins right after
  // the match. Its 64 characters are cut out unchecked; the row lookup by that id shows that they
  // are the whole id.
  const std::string_view sid_key = R"(","session_id":")";
  const std::size_t sid_at = body.find(sid_key);
  ASSERT_TRUE(body.starts_with(R"({"expires_at":")")) << body;
  ASSERT_NE(sid_at, std::string::npos) << body;
  const std::string id = body.substr(sid_at + sid_key.size(), 64);
  EXPECT_TRUE(body.ends_with(R"(","user_id":)" + std::to_string(u.id) + "}\n")) << body;

  // The cookie names the same instant as the row, and is not Secure in dev.
  auto rows = Query("SELECT expires_at, user_id, ip, user_agent FROM sessions WHERE id = $1",
                    {Param::Text(id)});
  ASSERT_TRUE(rows.has_value() && rows->size() == 1);
  const util::Time stored = (*rows)[0].Time(0).value();
  EXPECT_EQ((*rows)[0].Int(1).value(), u.id);
  EXPECT_EQ((*rows)[0].Text(2).value(), "127.0.0.1");
  EXPECT_EQ((*rows)[0].Text(3).value(), "routes-test");
  // The expected cookie is built from the expiry read back from the row, so a cookie naming a
  // different second would fail. The list form also rules out a second Set-Cookie.
  EXPECT_EQ(first.headers.Values("Set-Cookie"),
            std::vector<std::string_view>{"sid=" + session::CookieValue(id, kKey) +
                                          "; Path=/; Expires=" + util::FormatHTTPDate(stored) +
                                          "; HttpOnly; SameSite=Lax"});
  EXPECT_NE(body.find(util::FormatRFC3339Local(stored)), std::string::npos) << body;
  sink_.Find({R"("level":"INFO")", R"("msg":"debug: session issued")",
              R"("user_id":)" + std::to_string(u.id) + R"(,"session_hash":")" +
                  session::LogHash(id) + "\""});
  EXPECT_EQ(sink_.Joined().find(id), std::string::npos) << "no session id in any record";

  const std::string cookie = "sid=" + session::CookieValue(id, kKey);
  // The account is active by NewUser's default, which this 200 depends on.
  http::Response whoami = Serve(Get("/whoami", cookie));
  EXPECT_EQ(whoami.status, 200);
  EXPECT_EQ(whoami.body, WhoamiJSON(u, "null"));

  // Issuing again for the same account must neither reuse the first id nor end the first session.
  http::Response second = Serve(Post(R"({"user_id":)" + std::to_string(u.id) + "}"));
  ASSERT_EQ(second.status, 201);
  EXPECT_EQ(second.body.find(id), std::string::npos) << "a new session each time";
  EXPECT_EQ(Serve(Get("/whoami", cookie)).status, 200) << "the first stays live";
}

// Only a client on this machine gets a session, also when a proxy on this
// machine forwarded the request from elsewhere.
TEST_F(SessionRoutesTest, DebugSessionAnswersLoopbackClientsOnly) {
  user::User u = NewUser();
  struct Case {
    std::string peer;
    std::string forwarded_for;  // "" for none
    bool allowed;
  } cases[] = {
      {"127.0.0.1:4711", "", true},
      {"[::1]:4711", "", true},
      {"127.0.0.1:4711", "127.0.0.1, ::1", true},
      {"192.0.2.7:4711", "", false},
      {"[2001:db8::7]:4711", "", false},
      {"[::ffff:192.0.2.7]:4711", "", false},
      {"127.0.0.1:4711", "203.0.113.9", false},
      {"127.0.0.1:4711", "127.0.0.1, 203.0.113.9", false},
      {"127.0.0.1:4711", "not-an-address", false},
      {"192.0.2.7:4711", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    http::Request req = Post(R"({"user_id":)" + std::to_string(u.id) + "}");
    req.remote_addr = c.peer;
    if (!c.forwarded_for.empty()) req.headers.Add("X-Forwarded-For", c.forwarded_for);
    http::Response res = Serve(std::move(req));
    if (c.allowed) {
      EXPECT_EQ(res.status, 201) << c.peer << " " << c.forwarded_for << " " << res.body;
      continue;
    }
    EXPECT_EQ(res.status, 403) << c.peer << " " << c.forwarded_for;
    EXPECT_EQ(res.body, "loopback clients only\n");
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  }
  // The replies alone would not show a row written before a refusal, so the rows are counted: ten
  // requests are made and three are allowed.
  auto rows = Query("SELECT count(*) FROM sessions WHERE user_id = $1", {Param::Int(u.id)});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[0].Int(0).value(), 3) << "one session per allowed case only";
}

TEST_F(SessionRoutesTest, SessionCookieIsSecureInProduction) {
  user::User u = NewUser();
  config::Config prod = cfg_;
  prod.env = config::Environment::kProd;
  // Calls the handler directly instead of going through Routes, with a copy of the configuration
  // in which only env differs.
  http::Handler h = server::CreateSessionHandler(std::make_shared<const server::DebugHandler>(
      server::DebugHandler{sessions_, users_, prod, log_}));
  http::Response res = Serve(h, Post(R"({"user_id":)" + std::to_string(u.id) + "}"));
  ASSERT_EQ(res.status, 201);
  auto cookies = res.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // In dev the same stretch of the cookie reads "; HttpOnly; SameSite=Lax".
  EXPECT_NE(cookies[0].find("; HttpOnly; Secure; SameSite=Lax"), std::string_view::npos)
      << cookies[0];
}

}  // namespace
