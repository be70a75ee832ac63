/*
 * Builds DER and TPM byte strings by hand and checks that the attestation parsers accept
 * well-formed ones and refuse close variants. The helpers nest: TLV writes tag, length and value,
 * the typed wrappers give it a fixed tag, and Explicit, Purpose and KeyDescription stack these
 * into whole extension bodies. Tests that expect a refusal first prove that a good input parses,
 * so a parser that refuses everything cannot pass. The TPM test has its own lambdas for
 * big-endian, length-prefixed fields.
 */
#include "authn/attest/extensions.hpp"

#include <gtest/gtest.h>

#include "authn/attest/tpm.hpp"
#include "support/matchers.hpp"
#include "util/encoding.hpp"

namespace {

using testsupport::IsOk;

using authn::attest::ParseKeyDescription;

// DER helpers for building extension bodies (short and long lengths).
std::string TLV(std::string tag, const std::string& value) {
  std::string out = std::move(tag);
  if (value.size() < 128) {
    out += static_cast<char>(value.size());
  } else {
    // 0x82 announces two length bytes, high byte first, so 200 is written as 82 00 c8. This form
    // holds lengths up to 65535.
    out += '\x82';
    out += static_cast<char>(value.size() >> 8);
    out += static_cast<char>(value.size() & 0xff);
  }
  return out + value;
}
std::string Seq(const std::string& v) { return TLV("\x30", v); }
// Writes a single content byte, so v must be 0 to 127 to read back unchanged: DER integers are
// signed, and 0x80 would read as -128.
std::string Int(int v) { return TLV("\x02", std::string(1, static_cast<char>(v))); }
std::string Enum(int v) { return TLV("\x0a", std::string(1, static_cast<char>(v))); }
std::string Octets(const std::string& v) { return TLV("\x04", v); }
// [n] EXPLICIT, context class, constructed; high tag numbers for n >= 31.
std::string Explicit(unsigned n, const std::string& inner) {
  std::string tag;
  if (n < 31) {
    // Numbers below 31 fit in the low five bits: [1] is a1 and [10] is aa.
    tag = std::string(1, static_cast<char>(0xa0 | n));
  } else {
    // With all five low bits set, the tag number follows in base-128 digits.
    tag = "\xbf";
    std::string digits;
    // Takes seven bits at a time and puts each group in front, so the highest comes first. 702 is
    // 5 * 128 + 62, which gives 05 3e.
    for (unsigned v = n; v != 0; v >>= 7)
      digits.insert(digits.begin(), static_cast<char>(v & 0x7f));
    // Each digit but the last carries the continuation bit, so tag 702 becomes bf 85 3e and tag
    // 600 becomes bf 84 58.
    for (std::size_t i = 0; i + 1 < digits.size(); ++i) digits[i] |= '\x80';
    tag += digits;
  }
  return TLV(tag, inner);
}

// Wraps a SET of INTEGERs in [1]; {2} gives a1 05 31 03 02 01 02.
std::string Purpose(std::initializer_list<int> values) {
  std::string set;
  for (int v : values) set += Int(v);
  return Explicit(1, TLV("\x31", set));
}
const std::string kOriginGenerated = Explicit(702, Int(0));
// The length 2 is passed because the NULL 05 00 holds a zero byte, at which a plain C string would
// end.
const std::string kAllApps = Explicit(600, std::string("\x05\x00", 2));

// sw and tee are authorizations joined end to end without an outer SEQUENCE, which is added here.
std::string KeyDescription(const std::string& challenge, const std::string& sw,
                           const std::string& tee) {
  return Seq(Int(3) + Enum(1) + Int(4) + Enum(1) + Octets(challenge) + Octets("") + Seq(sw) +
             Seq(tee));
}

TEST(KeyDescription, ReadsChallengeAndAuthorizations) {
  // Includes an unrelated authorization ([10] keySize) and a 2-byte length.
  const std::string tee = Purpose({2}) + Explicit(10, Int(0x40)) + kOriginGenerated;
  // kAllApps goes only into the software list and the origin only into the TEE list, so the checks
  // below also show that the two lists are not mixed up.
  auto kd = ParseKeyDescription(KeyDescription(std::string(200, 'c'), kAllApps, tee));
  ASSERT_THAT(kd, IsOk());
  EXPECT_EQ(kd->attestation_version, 3);
  EXPECT_EQ(kd->attestation_security_level, 1);
  EXPECT_EQ(kd->attestation_challenge, std::string(200, 'c'));
  EXPECT_TRUE(kd->software_enforced.all_applications);
  // An absent origin must stay distinct from origin 0, which is a real value in the TEE list.
  EXPECT_FALSE(kd->software_enforced.origin.has_value());
  EXPECT_FALSE(kd->tee_enforced.all_applications);
  EXPECT_EQ(kd->tee_enforced.origin, 0);
  EXPECT_EQ(kd->tee_enforced.purpose, std::vector<std::int64_t>{2});
}

TEST(KeyDescription, RefusesMalformed) {
  // The content is 35 bytes, so the header is just two bytes. The "indefinite length" case relies
  // on this when it swaps them for 30 80, a form that BER allows and DER forbids.
  const std::string good = KeyDescription("c", "", Purpose({2}) + kOriginGenerated);
  ASSERT_THAT(ParseKeyDescription(good), IsOk());
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"trailing", good + std::string(1, '\0')},
      {"truncated", good.substr(0, good.size() - 1)},
      {"not a sequence", Octets("x")},
      {"fields missing", Seq(Int(3) + Enum(1))},
      {"challenge not octets",
       Seq(Int(3) + Enum(1) + Int(4) + Enum(1) + Int(1) + Octets("") + Seq("") + Seq(""))},
      {"origin twice", KeyDescription("c", "", kOriginGenerated + kOriginGenerated)},
      {"purpose not a set", KeyDescription("c", "", Explicit(1, Int(2)))},
      {"indefinite length", std::string("\x30\x80", 2) + good.substr(2)},
  };
  for (const auto& [name, der] : bad) {
    EXPECT_FALSE(ParseKeyDescription(der).has_value()) << name;
  }
}

// All three wrappers must be there: SEQUENCE, [1] and OCTET STRING. The refused inputs use tag
// [2], leave out [1] and leave out the SEQUENCE.
TEST(AppleNonce, Shape) {
  const std::string nonce(32, 'n');
  auto ok = authn::attest::ParseAppleNonce(Seq(Explicit(1, Octets(nonce))));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(*ok, nonce);
  EXPECT_FALSE(authn::attest::ParseAppleNonce(Seq(Explicit(2, Octets(nonce)))).has_value());
  EXPECT_FALSE(authn::attest::ParseAppleNonce(Seq(Octets(nonce))).has_value());
  EXPECT_FALSE(authn::attest::ParseAppleNonce(Explicit(1, Octets(nonce))).has_value());
}

TEST(AAGUIDExtension, Shape) {
  // value_or turns a refusal into a failed comparison instead of a read from an empty result.
  EXPECT_EQ(authn::attest::ParseAAGUIDExtension(Octets(std::string(16, 'a'))).value_or(""),
            std::string(16, 'a'));
  EXPECT_FALSE(authn::attest::ParseAAGUIDExtension(Octets(std::string(15, 'a'))).has_value());
  EXPECT_FALSE(authn::attest::ParseAAGUIDExtension(std::string(16, 'a')).has_value());
}

// TPM structures: a minimal ECC pubArea and certify attestation, then cuts.
TEST(TPMStructures, ParseAndRefuseTruncation) {
  auto u16 = [](int v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  // Puts a two-byte length before the bytes, so an empty field is 00 00.
  auto sized = [&](const std::string& s) { return u16(static_cast<int>(s.size())) + s; };
  const std::string pub = u16(0x0023) + u16(0x000b) + std::string("\x00\x06\x04\x72", 4) +
                          sized("") + u16(0x0010) + u16(0x0018) + u16(0x000b) + u16(0x0003) +
                          u16(0x0010) + sized(std::string(32, 'x')) + sized(std::string(32, 'y'));
  auto p = authn::attest::tpm::ParsePublic(pub);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->ecc_curve, 3);
  EXPECT_EQ(p->ecc_x, std::string(32, 'x'));
  EXPECT_EQ(p->ecc_y, std::string(32, 'y'));
  // The parser must use up its input exactly: one byte more is refused, and so is each proper
  // prefix, from the empty string up to one byte short.
  EXPECT_FALSE(authn::attest::tpm::ParsePublic(pub + "z").has_value());
  for (std::size_t n = 0; n < pub.size(); ++n) {
    EXPECT_FALSE(authn::attest::tpm::ParsePublic(pub.substr(0, n)).has_value()) << n;
  }

  // After the six-byte head come two sized fields, 25 fixed bytes (17 of clock information, 8 of
  // firmware version) and two sized names.
  const std::string attest = std::string("\xff\x54\x43\x47\x80\x17", 6) + sized("signer") +
                             sized("extra") + std::string(17 + 8, '\0') + sized("name") +
                             sized("qname");
  auto a = authn::attest::tpm::ParseAttest(attest);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->magic, 0xff544347u);
  EXPECT_EQ(a->extra_data, "extra");
  EXPECT_EQ(a->name, "name");
  EXPECT_FALSE(authn::attest::tpm::ParseAttest(attest + "z").has_value());
  for (std::size_t n = 0; n < attest.size(); ++n) {
    EXPECT_FALSE(authn::attest::tpm::ParseAttest(attest.substr(0, n)).has_value()) << n;
  }
}

}  // namespace
