#include "server/body.hpp"

#include <gtest/gtest.h>

#include "server/query.hpp"

namespace {

struct Decoded {
  bool ok;
  std::string email, response;
  std::int64_t n = 0;
};

Decoded Decode(std::string_view body) {
  Decoded d;
  d.ok = server::DecodeBody(
             body, {server::TextField("email", &d.email), server::RawField("response", &d.response),
                    server::IntField("n", &d.n)})
             .has_value();
  return d;
}

TEST(DecodeBody, Table) {
  struct Case {
    std::string body;
    bool ok;
    std::string email;
  } cases[] = {
      {R"({"email":"a"})", true, "a"},
      {R"({"email":"a"} trailing)", true, "a"},
      {R"(  {"email":"a"}{)", true, "a"},
      {"null", true, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"[]", false, ""},
      {R"("text")", false, ""},
      {"12", false, ""},
      {"true", false, ""},
      {R"({"email":"a")", false, ""},
      {R"({"email":1})", false, ""},
      {R"({"email":null})", true, ""},
      {R"({"EMAIL":"up"})", true, "up"},
      {R"({"EMAIL":"up","email":"exact"})", true, "exact"},
      {R"({"email":"first","Email":"last"})", true, "last"},
      {R"({"unknown":[1,{"a":null}],"email":"x"})", true, "x"},
      {"{\"email\":\"a\xff\"}", true, "a\xef\xbf\xbd"},
      {R"({"email":"\u00e9\ud83d\ude00"})", true, "\xc3\xa9\xf0\x9f\x98\x80"},
      {R"({"email":"\ud800"})", true, "\xef\xbf\xbd"},
      {R"({"email":"bad\x"})", false, ""},
      {"{\"email\":\"ctl\x01\"}", false, ""},
      {R"({"n":1.0})", false, ""},
      {R"({"n":1e3})", false, ""},
      {R"({"n":"7"})", false, ""},
      {R"({"n":9223372036854775808})", false, ""},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.body);
    EXPECT_EQ(d.ok, c.ok) << c.body;
    if (c.ok) EXPECT_EQ(d.email, c.email) << c.body;
  }
}

TEST(DecodeBody, RawMemberKeepsItsText) {
  Decoded d = Decode(R"({"response": {"id" : "x", "n":[1, 2]} , "n":-5})");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.response, R"({"id" : "x", "n":[1, 2]})");
  EXPECT_EQ(d.n, -5);
}

TEST(DecodeBody, KelvinSignFoldsToK) {
  std::string token;
  ASSERT_TRUE(
      server::DecodeBody("{\"invite_to\xe2\x84\xaa"
                         "en\":\"t\"}",
                         {server::TextField("invite_token", &token)}));
  EXPECT_EQ(token, "t");
}

TEST(DecodeBody, DepthIsBounded) {
  // levels counts the top-level object.
  auto nested = [](int levels) {
    return R"({"email":"y","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  struct Case {
    int levels;
    bool ok;
  };
  for (Case c : {Case{64, true}, Case{65, false}, Case{9999, false}}) {
    EXPECT_EQ(Decode(nested(c.levels)).ok, c.ok) << c.levels;
  }
}

TEST(QueryValue, Table) {
  EXPECT_EQ(server::queryValue("token=abc", "token"), "abc");
  EXPECT_EQ(server::queryValue("a=1&token=x%20y+z&token=second", "token"), "x y z");
  EXPECT_EQ(server::queryValue("token", "token"), "");
  EXPECT_EQ(server::queryValue("token=bad%zz&token=ok", "token"), "ok");
  EXPECT_EQ(server::queryValue("token=a;b", "token"), std::nullopt);
  EXPECT_EQ(server::queryValue("other=1", "token"), std::nullopt);
}

}  // namespace
