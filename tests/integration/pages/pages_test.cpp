// The public pages, the application shell and its assets.
#include "server/pages.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "integration/session/harness.hpp"
#include "server/web_assets.hpp"
#include "util/strings.hpp"

namespace {

using postgres::Param;
using sessiontest::kClearing;
using sessiontest::SessionHarness;

// Group 1 holds the text between the quotes. It may be empty, so an element with nonce="" still
// counts as an attribute and then fails the comparison with the policy's nonce.
const std::regex kNonceAttr(R"re(nonce="([^"]*)")re");

// Every nonce attribute of the page.
std::vector<std::string> NonceAttrs(const std::string& html) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kNonceAttr);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The nonce named by a policy's script-src.
std::string PolicyNonce(std::string_view csp) {
  std::smatch m;
  // std::smatch keeps iterators into the searched std::string, so the view is copied into a local
  // that lives until m[1] has been converted to the returned string. A policy without a script-src
  // nonce gives an empty string.
  std::string s(csp);
  if (!std::regex_search(s, m, std::regex("script-src 'nonce-([^']*)'"))) return {};
  return m[1];
}

// Tests compare the whole policy as one string, so a directive that is added, dropped or reordered
// fails them. Unlike AppPolicy, it has form-action 'self' and allows scripts by nonce alone.
std::string PagePolicy(const std::string& n) {
  return "default-src 'none'; script-src 'nonce-" + n + "'; style-src 'nonce-" + n +
         "'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'self'";
}

// The shell's scripts may also come from the same origin, and 'wasm-unsafe-eval' lets them compile
// WebAssembly under a policy that otherwise blocks it.
std::string AppPolicy(const std::string& n) {
  return "default-src 'none'; script-src 'nonce-" + n +
         "' 'self' 'wasm-unsafe-eval'; style-src 'nonce-" + n +
         "'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'";
}

class PagesTest : public SessionHarness {
 protected:
  // Checks an HTML reply's nonce handling and returns its nonce.
  std::string CheckNonces(const http::Response& res, std::size_t want_attrs) {
    // The ASSERT_ macros need a function returning void, so these checks are all EXPECT_ and carry
    // on after a failure; the returned nonce can then be empty.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    const std::string nonce = PolicyNonce(res.headers.Get("Content-Security-Policy"));
    // This is the base64 form of 16 bytes: 128 bits need 22 characters of 6 bits, and "==" pads
    // them to 24.
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[A-Za-z0-9+/]{22}=="))) << nonce;
    auto attrs = NonceAttrs(res.body);
    // The count catches an element that lost its nonce; the loop below would pass on a page with
    // no nonce attributes at all.
    EXPECT_EQ(attrs.size(), want_attrs);
    for (const auto& a : attrs) EXPECT_EQ(a, nonce);
    EXPECT_EQ(res.body.find("__NONCE__"), std::string::npos);
    return nonce;
  }
};

TEST_F(PagesTest, PagesGetAFreshNonceEachTime) {
  for (const std::string_view path : {"/login", "/register"}) {
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      // Cookies and query play no part.
      http::Request req = Get(std::string(path) + "?x=1", i == 0 ? "" : "sid=whatever");
      req.raw_query = "x=1";
      // Both path fields are reset to the bare path, leaving the query only in raw_query.
      req.path = req.raw_path = std::string(path);
      http::Response res = Serve(std::move(req));
      const std::string nonce = CheckNonces(res, 2);
      EXPECT_EQ(res.headers.Get("Content-Security-Policy"), PagePolicy(nonce)) << path;
      EXPECT_FALSE(res.headers.Has("Set-Cookie"));
      seen.insert(nonce);
    }
    // A repeated nonce would collapse in the set and leave a size of 1.
    EXPECT_EQ(seen.size(), 2u) << path;
  }
}

TEST_F(PagesTest, ShellForASignedInAccount) {
  user::User u = NewUser("shell");
  const std::string cookie = NewSession(u.id);
  // With a live session an unknown path gets the shell with status 200, not a 404 or a redirect.
  for (const std::string_view path : {"/", "/anything-else", "/deep/unknown/path"}) {
    http::Response res = Serve(Get(std::string(path), cookie));
    // The style, the loader's script element and the inline script.
    const std::string nonce = CheckNonces(res, 3);
    EXPECT_EQ(res.headers.Get("Content-Security-Policy"), AppPolicy(nonce)) << path;
    EXPECT_NE(res.body.find("Signed in as <b>" + u.username + "</b>."), std::string::npos);
    EXPECT_EQ(res.body.find("__USERNAME__"), std::string::npos);
    EXPECT_NE(res.body.find(R"(<script src="/odin.js" nonce=")" + nonce), std::string::npos);
  }
}

TEST_F(PagesTest, ShellEscapesTheUsernameAfterFillingTheNonce) {
  http::Response res;
  server::ServeAppIndex(res, R"(<a href="x">&'__NONCE__)", "Vantrel");
  ASSERT_EQ(res.status, 200);
  const std::string nonce = PolicyNonce(res.headers.Get("Content-Security-Policy"));
  ASSERT_FALSE(nonce.empty());
  for (const auto& a : NonceAttrs(res.body)) EXPECT_EQ(a, nonce);
  // The marker inside the name stays text: the nonce was filled in before it.
  EXPECT_NE(res.body.find("<b>&lt;a href=&#34;x&#34;&gt;&amp;&#39;__NONCE__</b>"),
            std::string::npos);
  EXPECT_EQ(util::EscapeHTML("Plain_name-09"), "Plain_name-09");
}

TEST_F(PagesTest, SiteNameAndSharedScriptAreFilledIn) {
  // Filled in after the nonce, escaped: a marker in the name stays text.
  const std::string name = R"(K&<"__NONCE__)";
  // In the name K&<"__NONCE__ only &, < and the quote change; the underscores pass through, so the
  // marker survives as text.
  const std::string shown = "K&amp;&lt;&#34;__NONCE__";
  for (const char* file : {"login.html", "register.html", "account.html"}) {
    http::Response res;
    server::ServePageTo(res, file, name);
    ASSERT_EQ(res.status, 200) << file;
    EXPECT_NE(res.body.find(" — " + shown + "</title>"), std::string::npos) << file;
    EXPECT_NE(res.body.find("const pages = (function () {"), std::string::npos) << file;
    EXPECT_TRUE(res.body.starts_with("<!DOCTYPE html>\n")) << file;
    // __NONCE__ is not in this list because the site name itself puts it in the page; CheckNonces
    // would reject such a body for the same reason.
    for (const char* marker : {"__SITE_NAME__", "__PAGES_JS__", "__HEAD__"})
      EXPECT_EQ(res.body.find(marker), std::string::npos) << file << " " << marker;
    EXPECT_EQ(NonceAttrs(res.body).size(), 2u) << file;
  }
  http::Response shell;
  server::ServeAppIndex(shell, "u", name);
  EXPECT_NE(shell.body.find("<title>" + shown + "</title>"), std::string::npos);
  EXPECT_NE(shell.body.find("<h1>" + shown + "</h1>"), std::string::npos);
}

TEST_F(PagesTest, UnknownPathsRedirectToLoginWithoutASession) {
  user::User u = NewUser("gone");
  const std::string gone = NewSession(u.id);
  // The cookie stays as issued and only its row changes. If the update failed, the loop would test
  // a live session, hence the ASSERT.
  ASSERT_TRUE(Query("UPDATE sessions SET revoked = true WHERE id = $1", {Param::Text(IDOf(gone))}));

  for (const std::string& cookie : {std::string(), gone}) {
    http::Response res = Serve(Get("/anything-else", cookie));
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.headers.Get("Location"), "/login");
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.body, "<a href=\"/login\">Found</a>.\n\n");
    if (cookie.empty()) {
      EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    } else {
      // Comparing the full list requires exactly one Set-Cookie, the clearing one; a request that
      // sent no cookie gets none.
      EXPECT_EQ(res.headers.Values("Set-Cookie"), std::vector<std::string_view>{kClearing});
    }
  }
}

TEST_F(PagesTest, AssetsNeedASession) {
  user::User u = NewUser("asset");
  const std::string cookie = NewSession(u.id);
  struct Case {
    std::string path, file, type;
  };
  // The embedded name carries an "app/" prefix that the URL lacks.
  const std::vector<Case> cases = {
      {"/hello.wasm", "app/hello.wasm", "application/wasm"},
      {"/odin.js", "app/odin.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    http::Response res = Serve(Get(c.path, cookie));
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    EXPECT_FALSE(res.headers.Has("ETag") || res.headers.Has("Last-Modified") ||
                 res.headers.Has("Accept-Ranges"));
    // The optional is dereferenced on the next line, which is undefined when it is empty, so the
    // test must stop here.
    ASSERT_TRUE(server::WebFile(c.file).has_value());
    EXPECT_EQ(res.body, *server::WebFile(c.file)) << c.path;

    // Without a session an asset path answers 401 in plain text, where an unknown path redirects
    // to the login page.
    http::Response anon = Serve(Get(c.path));
    EXPECT_EQ(anon.status, 401) << c.path;
    EXPECT_EQ(anon.body, "unauthorized\n");
  }
  // The explicit length is needed because the WebAssembly magic begins with a NUL: built from the
  // bare literal, the view would be empty and every file would match.
  EXPECT_TRUE(server::WebFile("app/hello.wasm")->starts_with(std::string_view("\0asm", 4)));
}

TEST_F(PagesTest, MissingBuiltInFiles) {
  // The file name is bound when the handler is made, so the request path "/x" does not select it.
  // A missing asset is a 404, while a missing page below is a 500.
  http::Response asset = Serve(server::ServeAppAsset("nope.wasm", "application/wasm"), Get("/x"));
  EXPECT_EQ(asset.status, 404);
  EXPECT_EQ(asset.body, "404 page not found\n");
  EXPECT_EQ(asset.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  http::Response page = Serve(server::ServePage("nope.html", "Vantrel"), Get("/x"));
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body, "internal server error\n");
  EXPECT_FALSE(server::WebFile("../CMakeLists.txt").has_value());
}

}  // namespace
