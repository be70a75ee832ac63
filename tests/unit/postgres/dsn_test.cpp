// Connection strings: pool options stripped, everything else left to libpq.
#include "postgres/dsn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/matchers.hpp"

namespace {

using testsupport::IsOk;

using postgres::ParseDSN;
using postgres::StripPoolOptions;

TEST(StripPoolOptions, RemovesOnlyPoolOptions) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgres://u@h/db?pool_max_conns=50", "postgres://u@h/db"},
      {"postgres://u@h/db?sslmode=disable&pool_max_conns=50&application_name=x",
       "postgres://u@h/db?sslmode=disable&application_name=x"},
      {"postgresql://u@h/db?pool_max_conn_lifetime=2h&sslmode=disable",
       "postgresql://u@h/db?sslmode=disable"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"host=h pool_max_conns=50 dbname=db", "host=h dbname=db"},
      {"  host = h   pool_max_conns = 50  ", "host = h"},
      {"password='a pool_max_conns=1 \\' b' pool_min_conns=2",
       "password='a pool_max_conns=1 \\' b'"},
      {"host=h\\ x pool_max_conns=3", "host=h\\ x"},
      // Not followable: left for libpq to refuse.
      {"host='unterminated pool_max_conns=3", "host='unterminated pool_max_conns=3"},
      {"nonsense", "nonsense"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(StripPoolOptions(in), want) << in;
  }
}

std::string Value(const postgres::ConnParams& p, std::string_view key) {
  for (size_t i = 0; i < p.keywords.size(); ++i) {
    if (p.keywords[i] == key) return p.values[i];
  }
  return "<unset>";
}

TEST(ParseDSN, BothFormsAndTheirSettings) {
  auto url =
      ParseDSN("postgres://alice:s3cret@db.example:6543/app?sslmode=disable&pool_max_conns=99");
  ASSERT_THAT(url, IsOk());
  EXPECT_EQ(Value(*url, "host"), "db.example");
  EXPECT_EQ(Value(*url, "port"), "6543");
  EXPECT_EQ(Value(*url, "user"), "alice");
  EXPECT_EQ(Value(*url, "password"), "s3cret");
  EXPECT_EQ(Value(*url, "dbname"), "app");
  EXPECT_EQ(Value(*url, "client_encoding"), "UTF8");
  EXPECT_EQ(url->connect_timeout, std::chrono::seconds(3));

  auto kv = ParseDSN("host=/tmp dbname=app connect_timeout=1 client_encoding=LATIN1");
  ASSERT_THAT(kv, IsOk());
  EXPECT_EQ(Value(*kv, "host"), "/tmp");
  EXPECT_EQ(Value(*kv, "client_encoding"), "LATIN1");
  EXPECT_EQ(kv->connect_timeout, std::chrono::seconds(2));  // libpq's minimum

  auto forever = ParseDSN("host=h connect_timeout=0");
  ASSERT_TRUE(forever);
  EXPECT_EQ(forever->connect_timeout, std::chrono::milliseconds::max());
}

// The host list taken apart, one server each, as libpq pairs the lists.
TEST(ParseDSN, HostListOneServerEach) {
  struct Case {
    const char* dsn;
    std::vector<std::string> want;  // host/hostaddr/port of each server
  } cases[] = {
      {"postgres://u@db1:5432,db2:5433/app", {"db1//5432", "db2//5433"}},
      {"postgres://u@db1,db2/app?target_session_attrs=read-write", {"db1//", "db2//"}},
      {"host=db1,db2 port=6000 dbname=app", {"db1//6000", "db2//6000"}},
      {"host=db1,db2 hostaddr=10.0.0.1,10.0.0.2 port=1,2", {"db1/10.0.0.1/1", "db2/10.0.0.2/2"}},
      {"hostaddr=10.0.0.1 dbname=app", {"/10.0.0.1/"}},
      {"host=/tmp dbname=app", {"/tmp//"}},
      {"dbname=app", {"//"}},
  };
  for (const auto& c : cases) {
    auto p = ParseDSN(c.dsn);
    ASSERT_THAT(p, IsOk()) << c.dsn;
    std::vector<std::string> got;
    for (const auto& h : p->hosts) got.push_back(h.host + "/" + h.hostaddr + "/" + h.port);
    EXPECT_EQ(got, c.want) << c.dsn;
  }
  // Narrowed to one server, the other settings kept.
  auto p = ParseDSN("host=db1,db2 port=1,2 dbname=app target_session_attrs=read-write");
  ASSERT_THAT(p, IsOk());
  std::vector<std::string> keys, vals;
  p->ForHost(1, keys, vals);
  std::vector<std::string> pairs;
  for (size_t i = 0; i < keys.size(); ++i) pairs.push_back(keys[i] + "=" + vals[i]);
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), "host=db2"), 1);
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), "port=2"), 1);
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), "target_session_attrs=read-write"), 1);
  EXPECT_EQ(std::count_if(pairs.begin(), pairs.end(),
                          [](const std::string& kv) { return kv.starts_with("host="); }),
            1);

  auto mismatched = ParseDSN("host=db1,db2 port=1,2,3");
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().text(), "could not match 3 port numbers to 2 hosts");
}

TEST(ParseDSN, RefusesMalformedStrings) {
  const char* cases[] = {"host='unterminated",        "postgres://[::1",
                         "no_such_option=1",          "host=h connect_timeout=abc",
                         "postgres://h/db?no_such=1", "=value"};
  for (const char* dsn : cases) {
    auto p = ParseDSN(dsn);
    EXPECT_FALSE(p) << dsn;
    if (!p) {
      EXPECT_FALSE(p.error().text().empty());
    }
  }
  EXPECT_FALSE(ParseDSN(std::string("host=a\0b", 8)));
}

}  // namespace
