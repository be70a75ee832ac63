#include "server/return_to.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

namespace {

namespace bj = boost::json;

// The table the login page's acceptReturnTo is checked against as well
// (tests/e2e/return_to.test.mjs), so both decide every case alike.
bj::object LoadCases() {
  std::ifstream in(TARNHOLD_RETURN_TO_CASES);
  std::stringstream ss;
  ss << in.rdbuf();
  return bj::parse(ss.str()).as_object();
}

TEST(AcceptReturnTo, SharedTable) {
  bj::object table = LoadCases();
  std::vector<std::string> origins;
  for (const auto& o : table.at("origins").as_array()) origins.emplace_back(o.as_string());
  const auto& cases = table.at("cases").as_array();
  ASSERT_GT(cases.size(), 0u);
  for (const auto& c : cases) {
    std::string value(c.at("value").as_string());
    bool accepted = c.at("accepted").as_bool();
    auto got = server::AcceptReturnTo(value, origins);
    EXPECT_EQ(got.has_value(), accepted) << value;
    if (got) {
      EXPECT_EQ(*got, value);
    }
  }
}

TEST(AcceptReturnTo, LengthAndEmptyOriginList) {
  EXPECT_TRUE(server::AcceptReturnTo("/" + std::string(2047, 'a'), {}));
  EXPECT_FALSE(server::AcceptReturnTo("/" + std::string(2048, 'a'), {}));
  EXPECT_FALSE(server::AcceptReturnTo("https://app.example.org/", {}));
  EXPECT_FALSE(server::AcceptReturnTo(std::string("/a\0b", 4), {}));
}

}  // namespace
