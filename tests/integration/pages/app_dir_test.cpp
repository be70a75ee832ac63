// A build that embeds an operator's application directory (here
// tests/data/testapp, linked in place of the demo): its index.html is the
// shell, every other file is served at its path, byte for byte, behind the
// session.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "integration/session/harness.hpp"
#include "server/pages.hpp"
#include "server/web_assets.hpp"

namespace {

using sessiontest::SessionHarness;

std::string ReadFile(const std::string& rel) {
  std::ifstream in(std::string(TARNHOLD_TEST_APP_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AppDirTest : public SessionHarness {
 protected:
  void SetUp() override {
    SessionHarness::SetUp();
    if (HasFatalFailure()) return;
    cfg_.site_name = "Vantrel";
    handler_ = Routes(sessions_);
  }
};

TEST_F(AppDirTest, ServesTheDirectoryBehindTheSession) {
  // The demo is gone and hidden files are left out.
  auto names = server::WebFileNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"app/app.js", "app/data/blob.bin", "app/img/logo.svg",
                                           "app/index.html", "app/style.css"}));

  user::User u = NewUser("app");
  const std::string cookie = NewSession(u.id);

  http::Response shell = Serve(Get("/", cookie));
  ASSERT_EQ(shell.status, 200);
  EXPECT_EQ(shell.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(shell.body.find("<p id=\"who\">Hello, " + u.username + ".</p>"), std::string::npos);
  EXPECT_EQ(shell.body.find("__NONCE__"), std::string::npos);
  EXPECT_NE(shell.headers.Get("Content-Security-Policy").find("'wasm-unsafe-eval'"),
            std::string::npos);

  struct Case {
    std::string path, type;
  } cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"img/logo.svg", "image/svg+xml"},
      {"data/blob.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Response res = Serve(Get("/" + c.path, cookie));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(res.body, ReadFile(c.path));

    http::Response anon = Serve(Get("/" + c.path));
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.body, "unauthorized\n");
  }
  // Not files of this application: the shell, or the login page without a session.
  EXPECT_EQ(Serve(Get("/hello.wasm", cookie)).headers.Get("Content-Type"),
            "text/html; charset=utf-8");
  EXPECT_EQ(Serve(Get("/.hidden")).status, 302);
}

TEST(ContentTypeFor, ByExtension) {
  struct Case {
    std::string name, type;
  } cases[] = {
      {"a.wasm", "application/wasm"}, {"x/y.JS", "text/javascript; charset=utf-8"},
      {"font.woff2", "font/woff2"},   {"img.d/noext", "application/octet-stream"},
      {"a.png", "image/png"},         {"index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::ContentTypeFor(c.name), c.type) << c.name;
}

}  // namespace
