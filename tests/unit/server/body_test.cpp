#include "server/body.hpp"

#include <gtest/gtest.h>

#include <limits>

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
      {R"({"email":"\udc00\ud800\ud800\udc00\ud800x"})", true,
       "\xef\xbf\xbd\xef\xbf\xbd\xf0\x90\x80\x80\xef\xbf\xbdx"},
      {R"({"email":"\\ud800"})", true, "\\ud800"},  // an escaped backslash, no escape
      {R"({"email":"\ud800\uzzzz"})", false, ""},
      {"{\"email\":\"\xc3\\u00e9\xe2\x82\"}", true, "\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd"},
      {R"({"em\u0061il":"escaped name"})", true, "escaped name"},
      {R"({"email":"a","email":null})", true, "a"},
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

  struct Case {
    std::string body, raw;
  } cases[] = {
      {R"({"a":"}","response":"q\"}]\\","n":1})", R"("q\"}]\\")"},
      {R"({"a":{"response":1},"Response" :[ "]", {} ]})", R"([ "]", {} ])"},
      {R"({"response":"\ud800"})", R"("\ud800")"},  // sent text, not the decoded one
      {R"({"response":-12.5e3 })", "-12.5e3"},
      {R"({"response":{},"response":null})", "null"},
      {"{\"response\":\"\xff\"}", "\"\xff\""},
  };
  for (const auto& c : cases) {
    Decoded got = Decode(c.body);
    EXPECT_TRUE(got.ok) << c.body;
    EXPECT_EQ(got.response, c.raw) << c.body;
  }
}

TEST(DecodeBody, IntegersOnlyInTheSigned64BitRange) {
  struct Case {
    std::string body;
    bool ok;
    std::int64_t n;
  } cases[] = {
      {R"({"n":-0})", true, 0},
      {R"({"n":9223372036854775807})", true, 9223372036854775807},
      {R"({"n":-9223372036854775808})", true, std::numeric_limits<std::int64_t>::min()},
      {R"({"n":-9223372036854775809})", false, 0},
      {R"({"n":true})", false, 0},
      {R"({"n":[1]})", false, 0},
      {R"({"n":null})", true, 0},
  };
  for (const auto& c : cases) {
    Decoded got = Decode(c.body);
    EXPECT_EQ(got.ok, c.ok) << c.body;
    EXPECT_EQ(got.n, c.n) << c.body;
  }
}

TEST(DecodeBody, InvalidTextLeavesTheFieldsAlone) {
  // Members before the fault are not taken.
  Decoded d = Decode(R"({"email":"a","n":3,"response":{},)");
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.email, "");
  EXPECT_EQ(d.n, 0);
  EXPECT_EQ(d.response, "");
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

}  // namespace
