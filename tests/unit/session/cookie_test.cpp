#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "session/session.hpp"

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef-test-key";
const std::string kID(64, 'a');

bool IsLowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SessionID, GenerateGivesDistinctLowerHex) {
  auto a = session::GenerateID();
  auto b = session::GenerateID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_TRUE(IsLowerHex(*a)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(SessionSign, IsHMACSHA256InLowerHex) {
  // RFC 4231, test case 2.
  EXPECT_EQ(session::Sign("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SessionSign, VerifyTable) {
  const std::string sig = session::Sign(kID, kKey);
  struct Case {
    std::string name;
    std::string sig;
    bool want;
  };
  const std::vector<Case> cases = {
      {"own signature", sig, true},
      {"upper case", Upper(sig), true},
      {"one character short", sig.substr(0, 63), false},
      {"62 characters", sig.substr(0, 62), false},
      {"66 characters", sig + "00", false},
      {"non-hex character", sig.substr(0, 63) + "g", false},
      {"empty", "", false},
      {"other key", session::Sign(kID, kKey + "x"), false},
      {"last bit flipped", sig.substr(0, 63) + (sig.back() == '0' ? "1" : "0"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::VerifyID(kID, c.sig, kKey), c.want) << c.name;
  }
  EXPECT_FALSE(session::VerifyID(kID + "b", sig, kKey)) << "other identifier";
}

TEST(SessionCookie, ParseCookie) {
  const std::string value = session::CookieValue(kID, kKey);
  ASSERT_EQ(value.size(), 129u);
  EXPECT_EQ(session::ParseCookie(value, kKey).value_or("?"), kID);

  struct Case {
    std::string value;
    const util::ErrorKind* want;
  };
  const std::vector<Case> cases = {
      {"", &session::ErrNoSession},
      {kID, &session::ErrNoSession},
      {kID + ".", &session::ErrInvalidSignature},
      {value + ".x", &session::ErrInvalidSignature},
      {session::CookieValue(kID, "another key of enough length......"),
       &session::ErrInvalidSignature},
  };
  for (const auto& c : cases) {
    auto got = session::ParseCookie(c.value, kKey);
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.value << ": " << got.error().text();
  }
  // The identifier's own form is not checked: a signed empty one is accepted.
  EXPECT_EQ(session::ParseCookie("." + session::Sign("", kKey), kKey).value_or("?"), "");
}

http::Request WithCookies(std::vector<std::string> headers) {
  http::Request req;
  for (auto& h : headers) req.headers.Add("Cookie", std::move(h));
  return req;
}

TEST(SessionCookie, IDFromRequestJudgesTheFirstSid) {
  const std::string good = session::CookieValue(kID, kKey);
  const std::string bad = kID + "." + std::string(64, '0');

  auto none = session::IDFromRequest(WithCookies({"other=1"}), kKey);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(session::ErrNoSession));

  auto first_bad = session::IDFromRequest(WithCookies({"sid=" + bad + "; sid=" + good}), kKey);
  ASSERT_FALSE(first_bad);
  EXPECT_TRUE(first_bad.error().Is(session::ErrInvalidSignature));

  auto first_good = session::IDFromRequest(WithCookies({"a=b; sid=" + good, "sid=" + bad}), kKey);
  EXPECT_EQ(first_good.value_or("?"), kID);

  // A malformed sid piece is skipped, so the next one counts; quotes go.
  auto skipped =
      session::IDFromRequest(WithCookies({"sid=bad\\value", "sid=\"" + good + "\""}), kKey);
  EXPECT_EQ(skipped.value_or("?"), kID);
}

TEST(SessionCookie, SetAndClearAreAppended) {
  http::Response res;
  res.headers.Add("Set-Cookie", "other=1");
  // 2026-06-22T12:08:49.75Z
  const util::Time expires =
      util::Time(std::chrono::seconds(1782130129)) + std::chrono::milliseconds(750);
  session::SetCookie(res, kID, kKey, false, expires);
  session::SetCookie(res, kID, kKey, true, expires);
  session::ClearCookie(res);

  const std::string value = session::CookieValue(kID, kKey);
  auto got = res.headers.Values("Set-Cookie");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "other=1");
  EXPECT_EQ(got[1], "sid=" + value +
                        "; Path=/; Expires=Mon, 22 Jun 2026 12:08:49 GMT; HttpOnly; SameSite=Lax");
  EXPECT_EQ(got[2], "sid=" + value +
                        "; Path=/; Expires=Mon, 22 Jun 2026 12:08:49 GMT; HttpOnly; Secure; "
                        "SameSite=Lax");
  EXPECT_EQ(got[3], "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

}  // namespace
