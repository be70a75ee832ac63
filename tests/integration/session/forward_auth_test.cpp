// The proxies' sub-request endpoints, /auth/verify and /auth/forward, against
// a real database: who gets through, with which headers, and where a browser
// without a session is sent.
#include <gtest/gtest.h>

#include "integration/session/harness.hpp"

namespace {

using postgres::Param;
using sessiontest::kClearing;
using sessiontest::kKey;
using sessiontest::SessionHarness;

// Sends requests to /auth/verify and /auth/forward through the harness's handler and checks the
// status, the identity headers, the cookie, the redirect and the log. The fixture points the
// configuration at auth.example.org, with app.example.org as an accepted return origin, then
// builds the handler again. Tests make accounts and sessions as real rows, change them by SQL, and
// pass the cookie to Forwarded, which shapes the request as a proxy would. The headers named here
// must be missing from a refused reply.
const char* const kRemote[] = {"Remote-User", "Remote-Email", "Remote-Groups", "Remote-Name"};

class ForwardAuthTest : public SessionHarness {
 protected:
  void SetUp() override {
    SessionHarness::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before sessions_ is used.
    if (HasFatalFailure()) return;
    cfg_.webauthn_rp_id = "auth.example.org";
    cfg_.webauthn_rp_origins = {"https://auth.example.org"};
    cfg_.return_origins = {"https://app.example.org"};
    // The base SetUp built handler_ for gateway.test, so it is replaced once the new origins are
    // set.
    handler_ = Routes(sessions_);
  }

  user::User ActiveUser(std::vector<std::string> roles) {
    user::User u = NewUser("fwd");
    EXPECT_TRUE(Query("UPDATE users SET status = 'active' WHERE id = $1", {Param::Int(u.id)}));
    // An earlier account may have inserted the same role name, so a conflict is ignored. The
    // checks are EXPECTs because a fatal ASSERT cannot be used in a function that returns a value.
    for (const auto& r : roles) {
      EXPECT_TRUE(
          Query("INSERT INTO roles (name) VALUES ($1) ON CONFLICT DO NOTHING", {Param::Text(r)}));
      EXPECT_TRUE(loop_.Await(users_->AssignRole(u.id, r)));
    }
    return u;
  }

  std::int64_t AuditRows(std::int64_t user_id) {
    auto rows = Query("SELECT count(*) FROM auth_events WHERE user_id = $1", {Param::Int(user_id)});
    // -1 marks a failed query, so a caller expecting 0 rows does not take the failure for an empty
    // result.
    return rows ? rows.value()[0].Int(0).value() : -1;
  }

  // A browser's request for a protected page, as a proxy forwards it.
  static http::Request Forwarded(std::string path, std::string cookie, std::string accept,
                                 std::string host = "app.example.org",
                                 std::string uri = "/docs/a?x=1&y=%2F") {
    http::Request req = Get(std::move(path), std::move(cookie));
    // Get put the whole string in each path field. For "/auth/verify?group=admin" the split leaves
    // path and raw_path as "/auth/verify" and raw_query as "group=admin", while target keeps both.
    if (auto q = req.target.find('?'); q != std::string::npos) {
      req.raw_query = req.target.substr(q + 1);
      req.path = req.raw_path = req.target.substr(0, q);
    }
    req.headers.Add("X-Forwarded-Proto", "https");
    req.headers.Add("X-Forwarded-Host", std::move(host));
    req.headers.Add("X-Forwarded-Uri", std::move(uri));
    if (!accept.empty()) req.headers.Add("Accept", std::move(accept));
    return req;
  }
};

TEST_F(ForwardAuthTest, EndpointTable) {
  user::User player = ActiveUser({"player", "wiki-admin"});
  const std::string good = NewSession(player.id);
  user::User bare = ActiveUser({});
  const std::string bare_cookie = NewSession(bare.id);

  user::User pending = NewUser("fwd", "pending");
  const std::string pending_cookie = NewSession(pending.id);
  // This account holds the role its case asks for, so the refusal can only come from its status.
  user::User disabled = ActiveUser({"player"});
  ASSERT_TRUE(
      Query("UPDATE users SET status = 'disabled' WHERE id = $1", {Param::Int(disabled.id)}));
  const std::string disabled_cookie = NewSession(disabled.id);

  const std::string revoked = NewSession(player.id);
  ASSERT_TRUE(
      Query("UPDATE sessions SET revoked = true WHERE id = $1", {Param::Text(IDOf(revoked))}));
  // A ttl of -1 second puts expires_at one second before created_at.
  const std::string expired = NewSession(player.id, std::chrono::seconds(-1));
  // The id belongs to a live session, so only the signature can give this cookie away.
  const std::string forged = "sid=" + IDOf(good) + "." + std::string(64, 'a');
  // The session row outlives its user, so the lookup meets a session with no account.
  user::User gone = ActiveUser({"player"});
  const std::string gone_cookie = NewSession(gone.id);
  ASSERT_TRUE(Query("DELETE FROM users WHERE id = $1", {Param::Int(gone.id)}));

  // The target is percent-encoded whole: the %2F already in the uri becomes %252F, so decoding
  // once gives back the page that was asked for.
  const std::string login =
      "https://auth.example.org/"
      "login?return_to=https%3A%2F%2Fapp.example.org%2Fdocs%2Fa%3Fx%3D1%26y%3D%252F";
  // Where /auth/verify answers 401, /auth/forward redirects with 302; a group refusal is 403 on
  // both. The cookie is cleared only for a revoked or expired session. %67 is an escaped g, so
  // that key does name the group, while groups is a different key and is ignored; GROUP, however,
  // is refused rather than ignored.
  struct Case {
    std::string name, cookie, query;
    int verify;   // status of /auth/verify
    int forward;  // status of /auth/forward for a browser going to app.example.org
    bool clears;  // the reply carries the clearing cookie
  } cases[] = {
      {"present session", good, "", 200, 200, false},
      {"present role", good, "?group=wiki-admin", 200, 200, false},
      {"missing role", good, "?group=admin", 403, 403, false},
      // A group the gateway cannot read is refused, never taken as absent.
      {"undecodable group", good, "?group=%zz", 403, 403, false},
      {"group with a semicolon", good, "?group=wiki-admin;", 403, 403, false},
      {"group in other case", good, "?GROUP=wiki-admin", 403, 403, false},
      {"undecodable group key", good, "?group%zz=wiki-admin", 403, 403, false},
      {"escaped group key", good, "?%67roup=wiki-admin", 200, 200, false},
      {"another parameter", good, "?groups=admin", 200, 200, false},
      {"no roles at all", bare_cookie, "?group=player", 403, 403, false},
      {"no cookie", "", "", 401, 302, false},
      {"forged cookie", forged, "", 401, 302, false},
      {"revoked session", revoked, "", 401, 302, true},
      {"expired session", expired, "", 401, 302, true},
      {"pending account", pending_cookie, "", 401, 302, false},
      {"deleted account", gone_cookie, "", 401, 302, false},
      {"disabled account", disabled_cookie, "?group=player", 401, 302, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string endpoint : {"/auth/verify", "/auth/forward"}) {
      SCOPED_TRACE(endpoint);
      const bool fwd = endpoint == "/auth/forward";
      http::Response res =
          Serve(Forwarded(endpoint + c.query, c.cookie, "text/html,application/xhtml+xml"));
      const int want = fwd ? c.forward : c.verify;
      EXPECT_EQ(res.status, want) << res.body;
      EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
      // The whole list is compared, so a second Set-Cookie would fail the case as well.
      EXPECT_EQ(res.headers.Values("Set-Cookie"), c.clears
                                                      ? std::vector<std::string_view>{kClearing}
                                                      : std::vector<std::string_view>{});
      // Only the player's good cookie reaches 200, so the expected values are fixed. Remote-Groups
      // carries both roles of the account, not just the one in the query.
      if (want == 200) {
        EXPECT_EQ(res.body, "");
        EXPECT_EQ(res.headers.Get("Remote-User"), player.username);
        EXPECT_EQ(res.headers.Get("Remote-Name"), player.username);
        EXPECT_EQ(res.headers.Get("Remote-Email"), player.email);
        EXPECT_EQ(res.headers.Get("Remote-Groups"), "player,wiki-admin");
      } else {
        for (auto h : kRemote) EXPECT_FALSE(res.headers.Has(h)) << h;
      }
      const std::string body = want == 401 ? "unauthorized\n" : want == 403 ? "forbidden\n" : "";
      if (want != 302) {
        EXPECT_EQ(res.body, body);
      }
      EXPECT_EQ(res.headers.Get("Location"), want == 302 ? login : "");
    }
  }
  for (auto id : {player.id, bare.id, pending.id, disabled.id}) EXPECT_EQ(AuditRows(id), 0);
  // Nothing per request at INFO; the forged cookie leaves its DEBUG line and
  // the deleted account its WARN only.
  for (const auto& line : sink_.Lines()) {
    EXPECT_TRUE(line.find(R"("level":"DEBUG")") != std::string::npos ||
                line.find("session references missing user") != std::string::npos)
        << line;
  }
}

// Both requests use the same handler and cookie, so a session remembered from the first would make
// the second answer 200.
TEST_F(ForwardAuthTest, RevocationTakesEffectOnTheNextRequest) {
  user::User u = ActiveUser({"player"});
  const std::string cookie = NewSession(u.id);
  EXPECT_EQ(Serve(Get("/auth/verify", cookie)).status, 200);
  ASSERT_TRUE(
      Query("UPDATE sessions SET revoked = true WHERE id = $1", {Param::Text(IDOf(cookie))}));
  EXPECT_EQ(Serve(Get("/auth/verify", cookie)).status, 401);
}

// A session that cannot be looked up is no missing session: the proxy passes
// on 503 and the cookie stays, so a database blip signs nobody out.
TEST_F(ForwardAuthTest, OutageKeepsTheCookie) {
  user::User u = ActiveUser({"player"});
  const std::string cookie = NewSession(u.id);
  // Closing a second pool makes lookups through its store fail, while pool_ and the session row
  // stay usable for the last request below.
  auto closed = loop_.Await(postgres::Pool::New({}, testenv::PostgresDSN()));
  ASSERT_TRUE(closed.has_value());
  (*closed)->Close();
  http::Handler broken = Routes(std::make_shared<const session::Store>(*closed));

  struct Case {
    std::string path, accept;
    // True where the HTML page is expected: only /auth/forward, and only when the client accepts
    // HTML.
    bool page;
  } cases[] = {
      {"/auth/verify", "text/html", false},
      {"/auth/forward", "text/html,application/xhtml+xml", true},
      {"/auth/forward", "application/json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.accept);
    http::Response res = Serve(broken, Forwarded(c.path, cookie, c.accept));
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.headers.Get("Retry-After"), "5");
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    EXPECT_FALSE(res.headers.Has("Location"));
    for (auto h : kRemote) EXPECT_FALSE(res.headers.Has(h)) << h;
    if (c.page) {
      EXPECT_NE(res.body.find("temporarily unavailable"), std::string::npos) << res.body;
    } else {
      EXPECT_EQ(res.body, "service unavailable\n");
    }
  }
  // Once the database answers again the same cookie still works.
  EXPECT_EQ(Serve(Get("/auth/verify", cookie)).status, 200);
  // One WARN per request, naming the session by a short hash, never by its id.
  int warned = 0;
  for (const auto& line : sink_.Lines()) {
    if (line.find(R"("msg":"session lookup failed")") == std::string::npos) continue;
    ++warned;
    EXPECT_NE(line.find(R"("session_hash":")" + session::LogHash(IDOf(cookie)) + "\""),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find(IDOf(cookie)), std::string::npos) << line;
  }
  // One for each request to the broken handler; the last request, to handler_, adds none.
  EXPECT_EQ(warned, 3);
}

// No case sends a cookie, so the headers alone decide between 302 and 401. TEXT/HTML shows that
// the Accept match ignores case. For the gateway's own origin return_to holds just the path,
// /x?a=b encoded as %2Fx%3Fa%3Db; for the other accepted origin it holds the full URL.
TEST_F(ForwardAuthTest, ForwardSendsOnlyBrowsersWithAnAcceptedTargetToTheLoginPage) {
  struct Case {
    std::string name, accept, host, uri;
    std::string location;  // empty: 401
  } cases[] = {
      {"other application", "text/html", "app.example.org", "/",
       "https://auth.example.org/login?return_to=https%3A%2F%2Fapp.example.org%2F"},
      {"the gateway's own origin gives a path", "TEXT/HTML", "auth.example.org", "/x?a=b",
       "https://auth.example.org/login?return_to=%2Fx%3Fa%3Db"},
      {"not asking for HTML", "application/json", "app.example.org", "/", ""},
      {"no Accept", "", "app.example.org", "/", ""},
      {"origin not listed", "text/html", "evil.example", "/", ""},
      {"userinfo in the host", "text/html", "u@app.example.org", "/", ""},
      {"uri not a path", "text/html", "app.example.org", "x", ""},
      {"no uri", "text/html", "app.example.org", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res = Serve(Forwarded("/auth/forward", "", c.accept, c.host, c.uri));
    if (c.location.empty()) {
      EXPECT_EQ(res.status, 401);
      EXPECT_FALSE(res.headers.Has("Location"));
    } else {
      EXPECT_EQ(res.status, 302);
      EXPECT_EQ(res.headers.Get("Location"), c.location);
    }
  }
  // Without any forwarding headers there is nowhere to return to.
  http::Request plain = Get("/auth/forward");
  // Accept is set so that the 401 comes from the missing target and not from a client that does
  // not ask for HTML.
  plain.headers.Add("Accept", "text/html");
  EXPECT_EQ(Serve(plain).status, 401);
}

}  // namespace
