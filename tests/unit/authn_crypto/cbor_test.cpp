#include "authn/cose/cbor.hpp"

#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "util/encoding.hpp"

namespace {

using testsupport::IsOk;

using authn::cose::Decode;
using authn::cose::ScanItem;

std::string Hex(std::string_view hex) { return util::HexDecode(hex).value(); }

TEST(CBOR, ScanItemLengths) {
  struct Case {
    const char* hex;
    std::size_t len;
  };
  const Case ok[] = {
      {"00", 1},           {"1bffffffffffffffff", 9}, {"3903e7", 3},  // -1000
      {"4401020304ff", 5},  // bytes, followed by another byte
      {"6161", 2},          // "a"
      {"820102", 3},        // [1, 2]
      {"a201020304", 5},    // {1: 2, 3: 4}
      {"c24101", 3},        // tag 2 (bignum) of bytes
      {"f5", 1},            // true
      {"f820", 2},          // simple(32)
      {"fa3f800000", 5},    // 1.0f
      {"a0", 1},
  };
  for (const Case& c : ok) {
    auto r = ScanItem(Hex(c.hex));
    ASSERT_THAT(r, IsOk()) << c.hex;
    EXPECT_EQ(*r, c.len) << c.hex;
  }
}

TEST(CBOR, ScanItemRefusesMalformed) {
  const char* bad[] = {
      "",                    // nothing
      "18",                  // argument missing
      "4501",                // bytes run past the end
      "5f41014102ff",        // indefinite byte string
      "9f01ff",              // indefinite array
      "bf0102ff",            // indefinite map
      "ff",                  // lone break
      "1c",                  // reserved additional information
      "f801",                // simple value below 32 in two bytes
      "9bffffffffffffffff",  // array count far beyond the input
      "a2010203",            // map with a missing value
      "c1",                  // tag without content
  };
  for (const char* hex : bad) {
    EXPECT_FALSE(ScanItem(Hex(hex)).has_value()) << hex;
  }
}

TEST(CBOR, NestingBounded) {
  const int limit = authn::cose::kMaxCBORDepth;
  const std::string ok = std::string(limit, '\x81') + '\x00';
  const std::string deep = std::string(limit + 1, '\x81') + '\x00';
  EXPECT_THAT(Decode(ok), IsOk());
  EXPECT_FALSE(ScanItem(deep).has_value());
  // Far deeper input is refused without recursing through it.
  EXPECT_FALSE(Decode(std::string(1 << 20, '\x81')).has_value());
}

TEST(CBOR, DecodeWholeInputOnly) {
  EXPECT_THAT(Decode(Hex("a201020304")), IsOk());
  EXPECT_FALSE(Decode(Hex("a20102030400")).has_value());
  EXPECT_FALSE(Decode(Hex("0101")).has_value());
}

TEST(CBOR, FindRefusesDuplicateKeys) {
  auto map = Decode(Hex("a3616101616202616103"));  // {"a": 1, "b": 2, "a": 3}
  ASSERT_THAT(map, IsOk());
  EXPECT_FALSE(authn::cose::Find(map->get(), "a").has_value());
  auto b = authn::cose::Find(map->get(), "b");
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(authn::cose::GetInt(*b), 2);
  auto absent = authn::cose::Find(map->get(), "c");
  ASSERT_THAT(absent, IsOk());
  EXPECT_EQ(*absent, nullptr);
}

TEST(CBOR, IntegerRange) {
  auto big = Decode(Hex("1bffffffffffffffff"));
  ASSERT_THAT(big, IsOk());
  EXPECT_FALSE(authn::cose::GetInt(big->get()).has_value());
  auto min = Decode(Hex("3b7fffffffffffffff"));
  ASSERT_THAT(min, IsOk());
  EXPECT_EQ(authn::cose::GetInt(min->get()), INT64_MIN);
}

TEST(CBOR, RawMapEntriesKeepBytes) {
  const std::string map = Hex("a2616101616282f5f4");  // the entries point into it
  auto entries = authn::cose::RawMapEntries(map);
  ASSERT_THAT(entries, IsOk());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].key, Hex("6162"));
  EXPECT_EQ((*entries)[1].value, Hex("82f5f4"));
  EXPECT_FALSE(authn::cose::RawMapEntries(Hex("820102")).has_value());
}

}  // namespace
