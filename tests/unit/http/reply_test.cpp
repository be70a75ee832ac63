/*
 * Tests the header container and the two helpers that fill a Response, WriteError and Redirect.
 * Both helpers write into a response that may already carry headers, so the tests preset some and
 * check which are removed, overwritten or left to change the outcome.
 */
#include "http/reply.hpp"

#include <gtest/gtest.h>

#include "http/headers.hpp"

namespace http {
namespace {

TEST(Headers, CaseInsensitiveOrderedMultiValued) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("X-Other", "o");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  h.Set("SET-COOKIE", "c=3");  // replaces both, keeps the first place
  // Three adds less one: c=3 takes the place of a=1, b=2 is gone, and X-Other remains.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.begin()->second, "c=3");
  h.Del("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(WriteError, PlainTextReply) {
  Response res;
  // A leftover length would describe some other body, so WriteError has to remove it as well as
  // replace the type.
  res.headers.Set("Content-Length", "99");
  res.headers.Set("Content-Type", "application/json");
  WriteError(res, 403, "missing Origin header");
  EXPECT_EQ(res.status, 403);
  EXPECT_FALSE(res.headers.Has("Content-Length"));
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.body, "missing Origin header\n");
}

Request Req(const char* method, const char* path) {
  Request r;
  r.method = method;
  r.path = path;
  // The paths used here hold no escapes, so the decoded and raw forms are the same.
  r.raw_path = path;
  return r;
}

TEST(Redirect, BodyAndTypeDependOnMethod) {
  Response get;
  Redirect(Req("GET", "/"), get, "/login", 302);
  EXPECT_EQ(get.status, 302);
  EXPECT_EQ(get.headers.Get("Location"), "/login");
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/login\">Found</a>.\n\n");

  Response head;
  Redirect(Req("HEAD", "/"), head, "/login", 302);
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  Response post;
  Redirect(Req("POST", "/"), post, "/login", 301);
  EXPECT_EQ(post.status, 301);
  EXPECT_FALSE(post.headers.Has("Content-Type"));
  EXPECT_EQ(post.body, "");

  // A Content-Type set beforehand suppresses the HTML link body, even for GET.
  Response typed;
  typed.headers.Set("Content-Type", "text/plain");
  Redirect(Req("GET", "/"), typed, "/login", 302);
  EXPECT_EQ(typed.body, "");
}

TEST(Redirect, LocationForms) {
  struct {
    // The request path that a relative location is resolved against: "login" from "/a/b" drops "b"
    // and gives "/a/login".
    const char* from;
    const char* location;
    const char* want;
  } cases[] = {
      {"/a/b", "login", "/a/login"},
      {"/a/b/", "../c/", "/a/c/"},
      {"/", "/x/./y//z?q=1", "/x/y/z?q=1"},
      {"/", "https://other.example/p?x", "https://other.example/p?x"},
      {"/", "/caf\xc3\xa9", "/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    Response res;
    Redirect(Req("GET", c.from), res, c.location, 302);
    EXPECT_EQ(res.headers.Get("Location"), c.want) << c.from << " + " << c.location;
  }
  Response res;
  // The link text sits in a quoted attribute, so quotes must be escaped along with angle brackets
  // and ampersands.
  Redirect(Req("GET", "/"), res, "/a?<\"'&>", 302);
  EXPECT_EQ(res.body, "<a href=\"/a?&lt;&#34;&#39;&amp;&gt;\">Found</a>.\n\n");
}

}  // namespace
}  // namespace http
