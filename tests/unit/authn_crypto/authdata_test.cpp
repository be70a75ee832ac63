/*
 * Checks how ParseAuthData splits authenticator data into its parts and which byte strings it
 * refuses. Header and Attested build the input by plain concatenation and kExt supplies extension
 * bytes, so a case can drop, cut or append one part at a time. One test compares the parsed
 * fields, the other only success against failure.
 */
#include "authn/attest/authdata.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/matchers.hpp"

namespace {

using testsupport::IsOk;

using authn::attest::ParseAuthData;

const std::string kRPHash(32, '\xaa');
const std::string kAAGUID = "0123456789abcdef";

std::string Header(std::uint8_t flags, std::uint32_t count = 0) {
  std::string s = kRPHash;
  s += static_cast<char>(flags);
  // Most significant byte first, so 0x01020304 is appended as 01 02 03 04; with the 32-byte hash
  // and the flag byte the header is 37 bytes long.
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((count >> shift) & 0xff);
  return s;
}

std::string Attested(const std::string& id, const std::string& key) {
  std::string s = kAAGUID;
  // The id length takes two bytes, high byte first: 1023 becomes 03 ff and 1024 becomes 04 00.
  s += static_cast<char>(id.size() >> 8);
  s += static_cast<char>(id.size() & 0xff);
  return s + id + key;
}

// A small COSE-shaped map; ParseAuthData only needs one CBOR map here.
const std::string kKey = fixtures::IntMap({{1, std::int64_t{2}}, {3, std::int64_t{-7}}});
// Split because a, b and c are hex digits: in one literal the \x63 escape would swallow them.
const std::string kExt =
    "\xa1\x63"
    "abc"
    "\xf5";  // {"abc": true}

TEST(AuthData, ParsesEveryPart) {
  const std::string raw = Header(0x01 | 0x04 | 0x08 | 0x10 | 0x40 | 0x80, 0x01020304) +
                          Attested("cred-id", kKey) + kExt;
  auto d = ParseAuthData(raw);
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->raw, raw);
  EXPECT_EQ(d->rp_id_hash, kRPHash);
  EXPECT_TRUE(d->up && d->uv && d->be && d->bs && d->at && d->ed);
  EXPECT_EQ(d->sign_count, 0x01020304u);
  ASSERT_THAT(d->attested, IsOk());
  EXPECT_EQ(d->attested->aaguid, kAAGUID);
  EXPECT_EQ(d->attested->credential_id, "cred-id");
  EXPECT_EQ(d->attested->public_key, kKey);
  EXPECT_EQ(d->extensions, kExt);
}

TEST(AuthData, FlagCombinations) {
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
  };
  const std::string long_id(1024, 'i');
  // Flags and following bytes vary separately: 0x41 announces attested data, 0x81 announces
  // extensions. The truncated id case keeps 20 bytes, which leaves 2 of the 7 id bytes after the
  // AAGUID and length.
  const Case cases[] = {
      {"header only", Header(0x01), true},
      {"assertion with extensions", Header(0x81) + kExt, true},
      {"max credential id", Header(0x41) + Attested(long_id.substr(1), kKey), true},
      {"empty", "", false},
      {"short header", Header(0x01).substr(0, 36), false},
      {"trailing byte", Header(0x01) + "x", false},
      {"AT without data", Header(0x41), false},
      {"AT with truncated aaguid", Header(0x41) + kAAGUID.substr(0, 10), false},
      {"AT with truncated id", Header(0x41) + Attested("cred-id", "").substr(0, 20), false},
      {"AT without key", Header(0x41) + Attested("cred-id", ""), false},
      {"AT with truncated key", Header(0x41) + Attested("cred-id", kKey.substr(0, 4)), false},
      {"key is not a map", Header(0x41) + Attested("cred-id", "\x82\x01\x02"), false},
      {"credential id over 1023", Header(0x41) + Attested(long_id, kKey), false},
      {"key then undeclared bytes", Header(0x41) + Attested("id", kKey) + kExt, false},
      {"ED without extensions", Header(0x81), false},
      {"extensions not a map", Header(0x81) + "\x01", false},
      {"extensions then trailing", Header(0x81) + kExt + std::string(1, '\0'), false},
      {"extensions indefinite", Header(0x81) + "\xbf\x01\x02\xff", false},
  };
  for (const Case& c : cases) {
    auto d = ParseAuthData(c.raw);
    EXPECT_EQ(d.has_value(), c.ok) << c.name << (d ? "" : ": " + d.error().text());
  }
}

}  // namespace
