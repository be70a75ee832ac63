#include "http/query.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QueryValue, Table) {
  EXPECT_EQ(http::QueryValue("token=abc", "token"), "abc");
  EXPECT_EQ(http::QueryValue("a=1&token=x%20y+z&token=second", "token"), "x y z");
  EXPECT_EQ(http::QueryValue("token=a%2Bb+c", "token"), "a+b c");  // an escaped plus stays
  EXPECT_EQ(http::QueryValue("to%6Ben=v", "token"), "v");          // names are decoded too
  EXPECT_EQ(http::QueryValue("token", "token"), "");
  EXPECT_EQ(http::QueryValue("token=bad%zz&token=ok", "token"), "ok");
  EXPECT_EQ(http::QueryValue("token=cut%2&token=ok", "token"), "ok");
  EXPECT_EQ(http::QueryValue("token=a;b", "token"), std::nullopt);
  EXPECT_EQ(http::QueryValue("other=1", "token"), std::nullopt);
}

}  // namespace
