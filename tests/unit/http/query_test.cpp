/*
 * Compares two readers of a raw query string on malformed input. QueryValue passes over a pair it
 * cannot decode and may return a later one, while ReadQueryParam stops treating the parameter as
 * usable and reports that through a state.
 */
#include "http/query.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QueryValue, Table) {
  EXPECT_EQ(http::QueryValue("token=abc", "token"), "abc");
  EXPECT_EQ(http::QueryValue("a=1&token=x%20y+z&token=second", "token"), "x y z");
  EXPECT_EQ(http::QueryValue("token=a%2Bb+c", "token"), "a+b c");  // an escaped plus stays
  EXPECT_EQ(http::QueryValue("to%6Ben=v", "token"), "v");          // names are decoded too
  EXPECT_EQ(http::QueryValue("token", "token"), "");
  // %zz is not a hex escape, so the first pair is skipped and the later token=ok supplies the
  // result.
  EXPECT_EQ(http::QueryValue("token=bad%zz&token=ok", "token"), "ok");
  EXPECT_EQ(http::QueryValue("token=cut%2&token=ok", "token"), "ok");
  EXPECT_EQ(http::QueryValue("token=a;b", "token"), std::nullopt);
  EXPECT_EQ(http::QueryValue("other=1", "token"), std::nullopt);
}

// A deciding parameter is absent, readable, or there but unreadable: the
// last must never pass for absent.
TEST(ReadQueryParam, Table) {
  using State = http::QueryParam::State;
  struct Case {
    std::string query;
    State state;
    std::string value;
  } cases[] = {
      {"", State::kAbsent, ""},
      {"other=1&groups=admin", State::kAbsent, ""},
      {"group=admin", State::kValue, "admin"},
      {"a=1&group=wiki+admin&group=second", State::kValue, "wiki admin"},
      {"%67roup=admin", State::kValue, "admin"},
      {"group", State::kValue, ""},
      {"group=%zz", State::kUnreadable, ""},
      {"group=ad%2", State::kUnreadable, ""},
      {"group=admin;", State::kUnreadable, ""},
      {"group;x=admin", State::kUnreadable, ""},
      {"GROUP=admin", State::kUnreadable, ""},
      {"Group=admin", State::kUnreadable, ""},
      {"group%zz=admin", State::kUnreadable, ""},
      {"x=1&GrOuP=admin&group=admin", State::kUnreadable, ""},
  };
  for (const auto& c : cases) {
    // "groups" is a different name and counts as absent, but "GROUP" differs from "group" by case
    // alone and makes the result unreadable, even when a correct "group=admin" follows.
    auto p = http::ReadQueryParam(c.query, "group");
    EXPECT_EQ(p.state, c.state) << c.query;
    EXPECT_EQ(p.value, c.value) << c.query;
  }
}

}  // namespace
