/*
 * Exercises COSE public key parsing, signature verification and the key cache against keys
 * generated at run time. The fixtures encode a generated key as COSE and sign with its private
 * half; the parsed key must then equal the original and accept that signature, but no altered one.
 * Tests in the unnamed namespace share keys through KeyFor, while the malformed-key cases build
 * label maps by hand from the parts of those keys. The cache test makes its own keys, because it
 * needs far more of them than the others.
 */
#include "authn/cose/cose.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fixtures.hpp"

namespace {

using authn::cose::ParseKey;
using authn::cose::Verify;
using fixtures::IntMap;
using fixtures::Text;

// One row per signature algorithm: the COSE algorithm number with the key type and curve that
// ParseKey must report for it. In kty, 1 is OKP (Ed25519 here), 2 is EC2 and 3 is RSA.
struct AlgCase {
  const char* name;
  std::int64_t alg;
  int kty;
  // Zero for RSA, which has no curve; the test expects crv() to return the same 0 for such keys.
  int crv;
};

const AlgCase kAlgs[] = {
    {"ES256", -7, 2, 1},   {"ES384", -35, 2, 2},  {"ES512", -36, 2, 3},  {"EdDSA", -8, 1, 6},
    {"RS256", -257, 3, 0}, {"RS384", -258, 3, 0}, {"RS512", -259, 3, 0}, {"PS256", -37, 3, 0},
    {"PS384", -38, 3, 0},  {"PS512", -39, 3, 0},
};

// One key per key type, made once: RSA generation is slow.
EVP_PKEY* KeyFor(int kty, int crv) {
  // Keyed by type and curve, so the six RSA rows of kAlgs all use the single entry {3, 0}, while
  // each EC curve gets its own.
  static std::map<std::pair<int, int>, fixtures::PKey> keys;
  // A first lookup inserts an empty holder, which the block below fills; later calls find it set
  // and skip generation.
  auto& k = keys[{kty, crv}];
  if (!k) {
    if (kty == 3) k = fixtures::NewRSA();
    if (kty == 1) k = fixtures::NewEd25519();
    if (kty == 2) k = fixtures::NewEC(crv == 1 ? "P-256" : crv == 2 ? "P-384" : "P-521");
  }
  // The map keeps ownership, so callers must not free the pointer; it stays valid for later tests
  // because entries are never erased.
  return k.get();
}

TEST(Cose, EachAlgorithmVerifiesAndRejectsTampering) {
  const std::string data = "authenticator data || client data hash";
  for (const AlgCase& c : kAlgs) {
    SCOPED_TRACE(c.name);
    EVP_PKEY* pkey = KeyFor(c.kty, c.crv);
    auto key = ParseKey(fixtures::CoseKey(pkey, c.alg));
    ASSERT_TRUE(key.has_value()) << key.error().text();
    EXPECT_EQ(key->alg(), c.alg);
    EXPECT_EQ(key->kty(), c.kty);
    EXPECT_EQ(key->crv(), c.crv);
    // EVP_PKEY_eq returns 1 only for equal keys, and 0 or a negative value otherwise, so a plain
    // truth test would let an error through as a match.
    EXPECT_EQ(EVP_PKEY_eq(key->pkey(), pkey), 1);

    const std::string sig = fixtures::Sign(pkey, c.alg, data);
    EXPECT_TRUE(Verify(*key, data, sig).has_value());

    std::string bad_sig = sig;
    // Flipping one bit keeps the length, so a refusal can't be put down to a wrong signature size.
    bad_sig[bad_sig.size() / 2] ^= 0x01;
    EXPECT_FALSE(Verify(*key, data, bad_sig).has_value());
    std::string bad_data = data;
    bad_data[0] ^= 0x01;
    EXPECT_FALSE(Verify(*key, bad_data, sig).has_value());
    EXPECT_FALSE(Verify(*key, data, "").has_value());
  }
}

// A signature made with one padding or hash must not pass as another.
TEST(Cose, SignatureBoundToItsAlgorithm) {
  EVP_PKEY* rsa = KeyFor(3, 0);
  const std::string data = "message";
  // The first two pairs keep SHA-256 and swap PKCS#1 v1.5 with PSS padding; the last two keep the
  // padding and change the hash, for example RS256 checked as RS384.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {-257, -37}, {-37, -257}, {-257, -258}, {-38, -39}};
  for (auto [signed_as, checked_as] : cases) {
    SCOPED_TRACE(std::to_string(signed_as) + " as " + std::to_string(checked_as));
    // Signing and checking use the same RSA key, so the algorithm number is the only thing that
    // differs.
    const std::string sig = fixtures::Sign(rsa, signed_as, data);
    EXPECT_FALSE(authn::cose::VerifyWithPKey(rsa, checked_as, data, sig).has_value());
  }
  // A P-256 key cannot stand in for ES384, nor an RSA key for ES256.
  EVP_PKEY* p256 = KeyFor(2, 1);
  const std::string es = fixtures::Sign(p256, -7, data);
  EXPECT_FALSE(authn::cose::VerifyWithPKey(p256, -35, data, es).has_value());
  EXPECT_FALSE(authn::cose::VerifyWithPKey(rsa, -7, data, es).has_value());
}

// RS1 is PKCS#1 v1.5 with SHA-1. It is checked through VerifyWithPKey, which takes the key and
// algorithm directly, and is not among the kAlgs rows that go through ParseKey.
TEST(Cose, RS1VerifiesForAttestation) {
  EVP_PKEY* rsa = KeyFor(3, 0);
  const std::string sig = fixtures::Sign(rsa, -65535, "certInfo");
  EXPECT_TRUE(authn::cose::VerifyWithPKey(rsa, -65535, "certInfo", sig).has_value());
}

TEST(Cose, MalformedKeysRefused) {
  EVP_PKEY* p256 = KeyFor(2, 1);
  const std::string xy = fixtures::ECPoint(p256);
  // On P-256 each coordinate takes 32 bytes, x first.
  const std::string x = xy.substr(0, 32), y = xy.substr(32);
  std::string off_curve_y = y;
  // For a given x only y and p - y lie on the curve, so changing the lowest bit of y keeps the
  // length right but moves the point off it.
  off_curve_y[31] ^= 0x01;
  const std::string ed = fixtures::RawPublic(KeyFor(1, 6));
  const std::string n = fixtures::BNParam(KeyFor(3, 0), "n");
  const fixtures::PKey small_rsa = fixtures::NewRSA(512);
  // The valid baseline: labels 1, 3, -1, -2 and -3 hold key type, algorithm, curve, x and y. Many
  // of the cases below change or drop one of these entries. For RSA, -1 and -2 hold the modulus
  // and exponent instead.
  const std::string good = IntMap(
      {{1, std::int64_t{2}}, {3, std::int64_t{-7}}, {-1, std::int64_t{1}}, {-2, x}, {-3, y}});
  using E = std::vector<std::pair<std::int64_t, fixtures::Value>>;
  struct Case {
    const char* name;
    std::string cbor;
  };
  // Byte strings that contain zeros are given an explicit length, as in the exponent 01 00 01
  // (65537); without it the string would end at the first zero. The even modulus case replaces the
  // last byte of n with 02, which clears its lowest bit.
  const Case cases[] = {
      {"empty", ""},
      {"not a map", fixtures::Serialize(cbor_build_uint8(1))},
      {"trailing byte", good + std::string(1, '\0')},
      {"two maps", good + good},
      {"unknown alg",
       IntMap(E{
           {1, std::int64_t{2}}, {3, std::int64_t{-48}}, {-1, std::int64_t{1}}, {-2, x}, {-3, y}})},
      {"alg missing", IntMap(E{{1, std::int64_t{2}}, {-1, std::int64_t{1}}, {-2, x}, {-3, y}})},
      {"kty missing", IntMap(E{{3, std::int64_t{-7}}, {-1, std::int64_t{1}}, {-2, x}, {-3, y}})},
      {"kty as text",
       IntMap(E{{1, Text{"EC2"}}, {3, std::int64_t{-7}}, {-1, std::int64_t{1}}, {-2, x}, {-3, y}})},
      {"ES256 on P-384",
       IntMap(E{
           {1, std::int64_t{2}}, {3, std::int64_t{-7}}, {-1, std::int64_t{2}}, {-2, x}, {-3, y}})},
      {"ES384 on P-256",
       IntMap(E{
           {1, std::int64_t{2}}, {3, std::int64_t{-35}}, {-1, std::int64_t{1}}, {-2, x}, {-3, y}})},
      {"ES256 as RSA", IntMap(E{{1, std::int64_t{3}},
                                {3, std::int64_t{-7}},
                                {-1, n},
                                {-2, std::string("\x01\x00\x01", 3)}})},
      {"RS256 as EC2", IntMap(E{{1, std::int64_t{2}},
                                {3, std::int64_t{-257}},
                                {-1, std::int64_t{1}},
                                {-2, x},
                                {-3, y}})},
      {"EdDSA as EC2",
       IntMap(E{{1, std::int64_t{2}}, {3, std::int64_t{-8}}, {-1, std::int64_t{6}}, {-2, ed}})},
      {"EdDSA on X25519",
       IntMap(E{{1, std::int64_t{1}}, {3, std::int64_t{-8}}, {-1, std::int64_t{4}}, {-2, ed}})},
      {"Ed25519 short", IntMap(E{{1, std::int64_t{1}},
                                 {3, std::int64_t{-8}},
                                 {-1, std::int64_t{6}},
                                 {-2, ed.substr(1)}})},
      {"x short", IntMap(E{{1, std::int64_t{2}},
                           {3, std::int64_t{-7}},
                           {-1, std::int64_t{1}},
                           {-2, x.substr(1)},
                           {-3, y}})},
      {"y missing",
       IntMap(E{{1, std::int64_t{2}}, {3, std::int64_t{-7}}, {-1, std::int64_t{1}}, {-2, x}})},
      {"compressed point", IntMap(E{{1, std::int64_t{2}},
                                    {3, std::int64_t{-7}},
                                    {-1, std::int64_t{1}},
                                    {-2, x},
                                    {-3, true}})},
      {"point off curve", IntMap(E{{1, std::int64_t{2}},
                                   {3, std::int64_t{-7}},
                                   {-1, std::int64_t{1}},
                                   {-2, x},
                                   {-3, off_curve_y}})},
      {"alg twice", IntMap(E{{1, std::int64_t{2}},
                             {3, std::int64_t{-7}},
                             {3, std::int64_t{-7}},
                             {-1, std::int64_t{1}},
                             {-2, x},
                             {-3, y}})},
      {"rsa even modulus", IntMap(E{{1, std::int64_t{3}},
                                    {3, std::int64_t{-257}},
                                    {-1, n.substr(0, n.size() - 1) + std::string(1, '\x02')},
                                    {-2, std::string("\x01\x00\x01", 3)}})},
      {"rsa exponent 1",
       IntMap(E{
           {1, std::int64_t{3}}, {3, std::int64_t{-257}}, {-1, n}, {-2, std::string("\x01", 1)}})},
      {"rsa 512-bit key", fixtures::CoseKey(small_rsa.get(), -257)},
      {"rsa modulus one byte short of 2048 bits", IntMap(E{{1, std::int64_t{3}},
                                                           {3, std::int64_t{-257}},
                                                           {-1, n.substr(1)},
                                                           {-2, std::string("\x01\x00\x01", 3)}})},
      {"rsa empty modulus", IntMap(E{{1, std::int64_t{3}},
                                     {3, std::int64_t{-257}},
                                     {-1, std::string()},
                                     {-2, std::string("\x01\x00\x01", 3)}})},
  };
  // Shows that the baseline parses; otherwise the cases derived from it could fail for a reason
  // they share and prove nothing.
  ASSERT_TRUE(ParseKey(good).has_value());
  for (const Case& c : cases) {
    auto r = ParseKey(c.cbor);
    EXPECT_FALSE(r.has_value()) << c.name;
    if (!r) {
      // A search limited to position 0 returns 0 only if the text starts with this prefix, so each
      // refusal must carry it.
      EXPECT_EQ(r.error().text().rfind("parse cose key: ", 0), 0u) << r.error().text();
    }
  }
}

// Key order and extra labels (kid) do not matter.
TEST(Cose, AcceptsAnyLabelOrder) {
  EVP_PKEY* p256 = KeyFor(2, 1);
  const std::string xy = fixtures::ECPoint(p256);
  // The labels run in the reverse of the baseline order, with the extra label 2 among them.
  auto key = ParseKey(IntMap({{-3, xy.substr(32)},
                              {-2, xy.substr(0, 32)},
                              {2, std::string("kid")},
                              {-1, std::int64_t{1}},
                              {3, std::int64_t{-7}},
                              {1, std::int64_t{2}}}));
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_EQ(EVP_PKEY_eq(key->pkey(), p256), 1);
}

}  // namespace

// The per-thread table must hand back the key of exactly the bytes asked
// for, also after it has filled up and started dropping entries, and must
// never turn a refused key into an accepted one.
TEST(Cose, CachedKeyMatchesItsBytesBeyondTheTableSize) {
  // The two vectors run in parallel: encoded[i] is the COSE form of pkeys[i].
  std::vector<fixtures::PKey> pkeys;
  std::vector<std::string> encoded;
  // This count must stay above the capacity of the table, or no entry is dropped and the test
  // loses its point.
  for (int i = 0; i < 1100; ++i) {
    pkeys.push_back(fixtures::NewEC("P-256"));
    encoded.push_back(fixtures::CoseKey(pkeys.back().get(), -7));
  }
  // Round 0 looks up all 1100 keys in order and fills the table. Round 1 takes every seventh,
  // indexes 0 to 1099, to ask again for keys that may have been dropped or replaced since.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < encoded.size(); i += (round == 0 ? 1 : 7)) {
      auto key = authn::cose::CachedKey(encoded[i]);
      ASSERT_TRUE(key.has_value()) << key.error().text();
      ASSERT_EQ(EVP_PKEY_eq(key->pkey(), pkeys[i].get()), 1) << "key " << i;
    }
  }
  // One byte short of a key that was already looked up, so a match on anything less than the full
  // bytes would show. The second call checks that the first refusal left nothing behind that is
  // later returned as a key.
  std::string truncated = encoded[0].substr(0, encoded[0].size() - 1);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(authn::cose::CachedKey(truncated).has_value());
  const std::string sig = fixtures::Sign(pkeys[1].get(), -7, "data");
  EXPECT_TRUE(Verify(*authn::cose::CachedKey(encoded[1]), "data", sig).has_value());
  // Same data and signature but the neighbouring key, so a lookup that mixed up entries 1 and 2
  // would be caught here.
  EXPECT_FALSE(Verify(*authn::cose::CachedKey(encoded[2]), "data", sig).has_value());
}
