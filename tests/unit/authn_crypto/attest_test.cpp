// Attestation objects and statements built in the test: the recorded vectors
// show that real statements pass; these show that each requirement bites.
#include "authn/attest/attest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "authn/cose/cose.hpp"
#include "fixtures.hpp"
#include "support/matchers.hpp"

namespace {

using testsupport::IsOk;

using authn::attest::ParseAttestationObject;
using authn::attest::VerifyStatement;
using fixtures::Cert;
using fixtures::CertSpec;
using fixtures::PKey;
using testing::HasSubstr;

// Sixteen bytes with no zero among them, so building the string from a plain literal does not cut
// it short.
const std::string kAAGUID = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";
// Stands in for the SHA-256 of the client data; only its length of 32 and its use on both the
// signing and the verifying side matter.
const std::string kCDH(32, '\x5c');
// Certificates are made relative to this instant and checked at it, so the results do not depend
// on the day the tests run.
const std::time_t kNow = 1'750'000'000;
const util::Time kNowTime{std::chrono::seconds(kNow)};

// Authenticator data laid out by hand: 32 bytes of RP ID hash, flags, a 4-byte counter, the
// 16-byte AAGUID, a 2-byte big-endian length and the id "cred", then the COSE key from offset 59.
// The FidoU2F test repeats the 0x11 hash and the id in its signed data, so the two must change
// together.
std::string AuthData(const std::string& cose_key, const std::string& aaguid = kAAGUID) {
  std::string s(32, '\x11');
  s += '\x41';  // UP, AT
  s += std::string(4, '\0');
  s += aaguid;
  // The explicit length is needed because the literal starts with a zero byte.
  s += std::string("\x00\x04", 2) + "cred";
  return s + cose_key;
}

cbor_item_t* Bytes(const std::string& s) {
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(s.data()), s.size());
}

// A text-keyed map; takes ownership of the values.
cbor_item_t* TextMap(const std::vector<std::pair<std::string, cbor_item_t*>>& entries) {
  cbor_item_t* map = cbor_new_definite_map(entries.size());
  for (const auto& [k, v] : entries) {
    // cbor_map_add takes its own reference, and cbor_move gives up the caller's, which leaves the
    // map as sole owner. Keys are not checked for repeats, which the "fmt twice" case relies on.
    cbor_map_add(map, {cbor_move(cbor_build_stringn(k.data(), k.size())), cbor_move(v)});
  }
  return map;
}

// Takes ownership of the items as TextMap does, so an item may be put into one container only.
cbor_item_t* Array(const std::vector<cbor_item_t*>& items) {
  cbor_item_t* a = cbor_new_definite_array(items.size());
  for (cbor_item_t* i : items) cbor_array_push(a, cbor_move(i));
  return a;
}

// CBOR stores a negative number v as the unsigned value -1 - v, so -7 is written as 6.
cbor_item_t* Int(std::int64_t v) {
  return v >= 0 ? cbor_build_uint64(static_cast<std::uint64_t>(v))
                : cbor_build_negint64(static_cast<std::uint64_t>(-1 - v));
}

// Consumes stmt along with the map around it, so a statement item can be passed here only once.
// Tests that need the same statement again build a new one.
std::string AttObj(const std::string& fmt, cbor_item_t* stmt, const std::string& auth_data) {
  return fixtures::Serialize(TextMap({{"fmt", cbor_build_stringn(fmt.data(), fmt.size())},
                                      {"attStmt", stmt},
                                      {"authData", Bytes(auth_data)}}));
}

// Runs both stages, and a parse error comes back in the same form as a verification error. Where a
// test only looks for failure, either stage may have caused it; the tests that match the error
// text pin down the check that was meant.
util::Result<authn::attest::Statement> Check(const std::string& att_obj,
                                             util::Time now = kNowTime) {
  auto obj = ParseAttestationObject(att_obj);
  if (!obj) return std::unexpected(obj.error());
  return VerifyStatement(*obj, kCDH, now);
}

// Members are initialized in declaration order, and each builds on the one before: key, then its
// COSE form, then the authenticator data around that. Reordering them would read a member before
// it exists.
struct Credential {
  PKey key = fixtures::NewEC("P-256");
  std::string cose = fixtures::CoseKey(key.get(), -7);
  std::string auth_data = AuthData(cose);
};

TEST(AttestationObject, Parse) {
  Credential cred;
  // The statement is serialized a second time on its own, to show that att_stmt holds exactly the
  // encoded bytes of the attStmt value.
  const std::string stmt_bytes = fixtures::Serialize(TextMap({{"x", Int(1)}}));
  const std::string good = AttObj("none", TextMap({{"x", Int(1)}}), cred.auth_data);
  auto obj = ParseAttestationObject(good);
  ASSERT_THAT(obj, IsOk());
  EXPECT_EQ(obj->fmt, "none");
  EXPECT_EQ(obj->att_stmt, stmt_bytes);
  EXPECT_EQ(obj->auth_data_raw, cred.auth_data);
  ASSERT_THAT(obj->auth_data.attested, IsOk());
  EXPECT_EQ(obj->auth_data.attested->public_key, cred.cose);

  // These inputs fail while parsing, before any statement is verified. The last one adds a byte
  // after the COSE key, which authData must not tolerate as leftover.
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"trailing byte", good + std::string(1, '\0')},
      {"not a map", fixtures::Serialize(Array({Int(1)}))},
      {"fmt missing", fixtures::Serialize(TextMap(
                          {{"attStmt", TextMap({})}, {"authData", Bytes(cred.auth_data)}}))},
      {"fmt not text",
       fixtures::Serialize(TextMap(
           {{"fmt", Int(1)}, {"attStmt", TextMap({})}, {"authData", Bytes(cred.auth_data)}}))},
      {"attStmt not a map", AttObj("none", Int(0), cred.auth_data)},
      {"attStmt array outside compound", AttObj("packed", Array({}), cred.auth_data)},
      {"authData not bytes", fixtures::Serialize(TextMap({{"fmt", cbor_build_string("none")},
                                                          {"attStmt", TextMap({})},
                                                          {"authData", cbor_build_string("x")}}))},
      {"fmt twice", fixtures::Serialize(TextMap({{"fmt", cbor_build_string("none")},
                                                 {"fmt", cbor_build_string("packed")},
                                                 {"attStmt", TextMap({})},
                                                 {"authData", Bytes(cred.auth_data)}}))},
      {"bad authData", AttObj("none", TextMap({}), cred.auth_data + "x")},
  };
  for (const auto& [name, cbor] : bad) {
    auto r = ParseAttestationObject(cbor);
    EXPECT_FALSE(r.has_value()) << name;
  }
}

TEST(Statement, NoneAndGeneralChecks) {
  Credential cred;
  auto ok = Check(AttObj("none", TextMap({}), cred.auth_data));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->type, "none");

  // A "none" statement has to be an empty map, and the format name is matched with its case.
  EXPECT_FALSE(Check(AttObj("none", TextMap({{"sig", Bytes("x")}}), cred.auth_data)).has_value());
  EXPECT_FALSE(Check(AttObj("None", TextMap({}), cred.auth_data)).has_value());
  // No attested credential data: nothing to attest.
  std::string assertion_data(37, '\0');
  // The 37 bytes are hash, flags and counter. Flags of 0x01 lack the 0x40 bit that AuthData sets,
  // so no credential data is announced or present.
  assertion_data[32] = 0x01;
  EXPECT_FALSE(Check(AttObj("none", TextMap({}), assertion_data)).has_value());
  // The credential key must be a valid COSE key even for "none".
  const std::string bad_key = fixtures::IntMap({{1, std::int64_t{2}}, {3, std::int64_t{-7}}});
  EXPECT_FALSE(Check(AttObj("none", TextMap({}), AuthData(bad_key))).has_value());
  auto obj = ParseAttestationObject(AttObj("none", TextMap({}), cred.auth_data));
  ASSERT_THAT(obj, IsOk());
  // Leaves 31 bytes, one short of a SHA-256 hash, so the length itself must be checked.
  EXPECT_FALSE(VerifyStatement(*obj, kCDH.substr(1), kNowTime).has_value());
}

TEST(Statement, PackedSelf) {
  Credential cred;
  // Self attestation: the credential's own key signs the authenticator data followed by the client
  // data hash, and no x5c is present.
  const std::string sig = fixtures::Sign(cred.key.get(), -7, cred.auth_data + kCDH);
  auto ok =
      Check(AttObj("packed", TextMap({{"alg", Int(-7)}, {"sig", Bytes(sig)}}), cred.auth_data));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->type, "basic_surrogate");

  std::string bad_sig = sig;
  // Byte 10 lies inside the first integer of the DER signature, so the encoding stays well formed
  // and verification is what fails.
  bad_sig[10] ^= 1;
  // In the first entry the signature is genuine and only alg differs, so alg must be compared with
  // the credential key before the signature result counts. The items are created here and each is
  // consumed by a single AttObj call in the loop.
  const std::pair<cbor_item_t*, const char*> bad[] = {
      {TextMap({{"alg", Int(-35)}, {"sig", Bytes(sig)}}), "alg does not match the credential key"},
      {TextMap({{"alg", Int(-7)}, {"sig", Bytes(bad_sig)}}), "bad signature"},
      {TextMap({{"alg", Int(-7)}}), "sig missing"},
      {TextMap({{"sig", Bytes(sig)}}), "alg missing"},
      {TextMap({{"alg", Int(-7)}, {"sig", Bytes(sig)}, {"ecdaaKeyId", Bytes("k")}}), "ecdaa"},
      {TextMap({{"alg", Int(-7)}, {"sig", Bytes(sig)}, {"x5c", Array({})}}), "x5c is empty"},
  };
  for (const auto& [stmt, want] : bad) {
    auto r = Check(AttObj("packed", stmt, cred.auth_data));
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_THAT(r.error().text(), HasSubstr(want));
  }
  // The signature covers the client data hash too.
  auto obj = ParseAttestationObject(
      AttObj("packed", TextMap({{"alg", Int(-7)}, {"sig", Bytes(sig)}}), cred.auth_data));
  ASSERT_THAT(obj, IsOk());
  EXPECT_FALSE(VerifyStatement(*obj, std::string(32, '\x00'), kNowTime).has_value());
}

// A packed full attestation: leaf signed by an intermediate, signed by a root.
struct PackedChain {
  // The two keys outlive the certificates that Statement makes, so a tweak can change any
  // certificate field without new keys.
  PKey root_key = fixtures::NewEC("P-256");
  PKey leaf_key = fixtures::NewEC("P-256");
  CertSpec root;
  CertSpec leaf;
  // The leaf and root certificates, and whether to sign the leaf with the root.
  std::function<void(PackedChain&)> tweak;
  // When false, the leaf signs itself but still names the root as its issuer, so the names match
  // and only the signature check can fail.
  bool sign_leaf_with_root = true;

  PackedChain() {
    root.subject = {{"CN", "Test Root"}};
    root.v3 = {{"basicConstraints", "critical,CA:TRUE"}};
    // The tweaks address these entries by position: 0 is the country, 2 the OU, and the last one,
    // removed by pop_back, the CN.
    leaf.subject = {
        {"C", "SE"}, {"O", "Vendor"}, {"OU", "Authenticator Attestation"}, {"CN", "Batch 1"}};
    leaf.issuer = {{"CN", "Test Root"}};
    // The extension value is itself an OCTET STRING, hence tag 04 and length 10 hex, which is 16,
    // before the AAGUID. It has to equal the AAGUID in the authenticator data.
    leaf.exts = {{"1.3.6.1.4.1.45724.1.1.4", false, std::string("\x04\x10", 2) + kAAGUID}};
    leaf.v3 = {{"basicConstraints", "critical,CA:FALSE"}};
  }

  cbor_item_t* Statement(const Credential& cred) {
    // The tweak must run before the certificates are made to have any effect. It changes this
    // object for good, so a second call would apply it twice; the tests use a new chain for each
    // statement.
    if (tweak) tweak(*this);
    Cert r = fixtures::MakeCert(root, root_key.get(), root_key.get(), kNow);
    Cert l = fixtures::MakeCert(leaf, leaf_key.get(),
                                sign_leaf_with_root ? root_key.get() : leaf_key.get(), kNow);
    // The leaf key signs, not the credential key. The signature stays valid under each tweak, so
    // what gets refused is the certificate.
    const std::string sig = fixtures::Sign(leaf_key.get(), -7, cred.auth_data + kCDH);
    return TextMap(
        {{"alg", Int(-7)},
         {"sig", Bytes(sig)},
         {"x5c", Array({Bytes(fixtures::DER(l.get())), Bytes(fixtures::DER(r.get()))})}});
  }
};

TEST(Statement, PackedFullCertificateRequirements) {
  Credential cred;
  {
    PackedChain chain;
    auto ok = Check(AttObj("packed", chain.Statement(cred), cred.auth_data));
    ASSERT_THAT(ok, IsOk());
    EXPECT_EQ(ok->type, "basic_full");
  }
  using Tweak = std::function<void(PackedChain&)>;
  // Each tweak breaks one requirement. The validity values are offsets from kNow: not_after = -1
  // has just expired and not_before = 60 is still to come. The last two entries complement each
  // other: one keeps the issuer name but lacks the root's signature, the other has the signature
  // but names another issuer.
  const std::pair<Tweak, const char*> bad[] = {
      {[](PackedChain& c) { c.leaf.subject[2].second = "Attestation"; }, "subject OU is not"},
      {[](PackedChain& c) { c.leaf.subject.pop_back(); }, "subject CN missing"},
      {[](PackedChain& c) { c.leaf.subject[0].second = "S1"; }, "subject C is not a country code"},
      {[](PackedChain& c) {
         c.leaf.v3 = {{"basicConstraints", "CA:TRUE"}};
       },
       "is a ca"},
      {[](PackedChain& c) {
         c.leaf.version = X509_VERSION_1;
         c.leaf.v3.clear();
         c.leaf.exts.clear();
       },
       "not version 3"},
      {[](PackedChain& c) {
         c.leaf.exts[0].der = std::string("\x04\x10", 2) + std::string(16, 'x');
       },
       "aaguid extension does not match"},
      {[](PackedChain& c) { c.leaf.exts[0].critical = true; }, "aaguid extension is critical"},
      {[](PackedChain& c) { c.leaf.not_after = -1; }, "certificate 0: expired"},
      {[](PackedChain& c) { c.root.not_before = 60; }, "certificate 1: not yet valid"},
      {[](PackedChain& c) { c.sign_leaf_with_root = false; }, "not signed by the next one"},
      {[](PackedChain& c) {
         c.leaf.issuer = {{"CN", "Other Root"}};
       },
       "issuer is not the next subject"},
  };
  for (const auto& [tweak, want] : bad) {
    PackedChain chain;
    chain.tweak = tweak;
    auto r = Check(AttObj("packed", chain.Statement(cred), cred.auth_data));
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_THAT(r.error().text(), HasSubstr(want));
  }
  // Without the AAGUID extension the leaf is still acceptable.
  PackedChain no_ext;
  no_ext.tweak = [](PackedChain& c) { c.leaf.exts.clear(); };
  EXPECT_THAT(Check(AttObj("packed", no_ext.Statement(cred), cred.auth_data)), IsOk());
}

TEST(Statement, FidoU2F) {
  Credential cred;
  PKey cert_key = fixtures::NewEC("P-256");
  CertSpec spec;
  spec.subject = {{"CN", "U2F"}};
  Cert cert = fixtures::MakeCert(spec, cert_key.get(), cert_key.get(), kNow);
  const std::string xy = fixtures::ECPoint(cred.key.get());
  // The U2F layout, 134 bytes: a zero byte, the RP ID hash, the client data hash, the credential
  // id, then the public key as an uncompressed point, 04 followed by x and y. The verifier has to
  // rebuild these bytes from the COSE key.
  const std::string data =
      std::string(1, '\0') + std::string(32, '\x11') + kCDH + "cred" + '\x04' + xy;
  const std::string sig = fixtures::Sign(cert_key.get(), -7, data);
  // The certificates are consumed with the statement, so every call passes freshly built Bytes
  // items rather than reusing one.
  auto stmt = [&](std::vector<cbor_item_t*> certs, const std::string& s) {
    return TextMap({{"sig", Bytes(s)}, {"x5c", Array(certs)}});
  };
  const std::string der = fixtures::DER(cert.get());
  auto ok = Check(AttObj("fido-u2f", stmt({Bytes(der)}, sig), cred.auth_data));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->type, "basic_full");

  // U2F takes exactly one certificate; a second is refused even though it is identical.
  EXPECT_FALSE(Check(AttObj("fido-u2f", stmt({Bytes(der), Bytes(der)}, sig), cred.auth_data)));
  std::string bad_sig = sig;
  bad_sig[8] ^= 1;
  EXPECT_FALSE(Check(AttObj("fido-u2f", stmt({Bytes(der)}, bad_sig), cred.auth_data)));
  // A P-384 certificate or credential key is not U2F.
  PKey p384 = fixtures::NewEC("P-384");
  // The certificate is self-signed with the P-384 key, and that key also signs the data below, so
  // certificate and signature belong together.
  Cert cert384 = fixtures::MakeCert(spec, p384.get(), p384.get(), kNow);
  const std::string sig384 = fixtures::Sign(p384.get(), -7, data);
  EXPECT_FALSE(Check(
      AttObj("fido-u2f", stmt({Bytes(fixtures::DER(cert384.get()))}, sig384), cred.auth_data)));
  const std::string cose384 = fixtures::CoseKey(p384.get(), -35);
  EXPECT_FALSE(Check(AttObj("fido-u2f", stmt({Bytes(der)}, sig), AuthData(cose384))));
  // Certificate validity applies.
  EXPECT_FALSE(Check(AttObj("fido-u2f", stmt({Bytes(der)}, sig), cred.auth_data),
                     kNowTime + std::chrono::hours(2)));
}

TEST(Statement, Compound) {
  Credential cred;
  const std::string sig = fixtures::Sign(cred.key.get(), -7, cred.auth_data + kCDH);
  // Builds a new item at each call, since every compound array takes ownership of its elements.
  auto packed = [&](const std::string& s) {
    return TextMap({{"fmt", cbor_build_string("packed")},
                    {"attStmt", TextMap({{"alg", Int(-7)}, {"sig", Bytes(s)}})}});
  };
  auto none = [] {
    return TextMap({{"fmt", cbor_build_string("none")}, {"attStmt", TextMap({})}});
  };
  // The compound attStmt is an array of maps that each carry their own fmt and attStmt; the same
  // authenticator data and hash apply to all of them.
  auto ok = Check(AttObj("compound", Array({packed(sig), none()}), cred.auth_data));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->type, "basic_surrogate");
  ASSERT_EQ(ok->parts.size(), 2u);
  EXPECT_EQ(ok->parts[1].type, "none");

  std::string bad_sig = sig;
  bad_sig[8] ^= 1;
  // At least two statements are required and each must pass; one bad signature fails the whole.
  // Errors give the zero-based position, so "statement 1" is the second element.
  const std::pair<cbor_item_t*, const char*> bad[] = {
      {Array({packed(sig)}), "fewer than two statements"},
      {Array({packed(sig), packed(bad_sig)}), "statement 1: packed: verify signature"},
      {Array({packed(sig), TextMap({{"fmt", cbor_build_string("compound")},
                                    {"attStmt", Array({none(), none()})}})}),
       "statement 1: nested compound"},
      {Array({packed(sig), Int(1)}), "statement 1: not a map"},
      {TextMap({}), "statement is not an array"},
  };
  for (const auto& [stmt, want] : bad) {
    auto r = Check(AttObj("compound", stmt, cred.auth_data));
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_THAT(r.error().text(), HasSubstr(want));
  }
}

// TPM with an ECC credential key and an EC AIK.
struct TPMCase {
  Credential cred;
  PKey aik_key = fixtures::NewEC("P-256");
  bool san_critical = true;
  // Each id becomes one name entry in the alternative name; all three are needed, and dropping the
  // last is enough to be refused.
  std::vector<std::string> san_oids = {"2.23.133.2.1", "2.23.133.2.2", "2.23.133.2.3"};
  // No subject is set, because a non-empty one is refused. Tweaks address v3 by position: 0 holds
  // the basic constraints and 1 the key purpose.
  CertSpec aik = [] {
    CertSpec s;
    s.v3 = {{"basicConstraints", "critical,CA:FALSE"}, {"extendedKeyUsage", "2.23.133.8.3"}};
    return s;
  }();
  std::uint16_t name_alg = 0x000b;
  // Empty selects the default, so an empty extraData cannot be tested through this field.
  std::string extra_data;  // default: SHA-256(authData || cdh)
  std::uint32_t magic = 0xff544347;
  std::string pub_x;  // default: the credential's x

  // Two bytes, high byte first; higher bits are cut off, which is why magic is written as two
  // halves.
  static std::string U16(unsigned v) {
    return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
  }
  // A 2-byte length before the data: "signer" becomes 00 06 and six letters, and an empty string
  // just 00 00.
  static std::string Sized(const std::string& s) {
    return U16(static_cast<unsigned>(s.size())) + s;
  }

  cbor_item_t* Statement() {
    // x and y as 32 bytes each, without the leading 04; the halves are written separately into
    // pubArea.
    const std::string xy = fixtures::ECPoint(cred.key.get());
    const std::string pub = U16(0x0023) + U16(name_alg) + std::string("\x00\x04\x00\x72", 4) +
                            Sized("") + U16(0x0010) + U16(0x0010) + U16(0x0003) + U16(0x0010) +
                            Sized(pub_x.empty() ? xy.substr(0, 32) : pub_x) + Sized(xy.substr(32));
    // The name is the algorithm id followed by the hash of pubArea, and it uses 0x000b with
    // SHA-256 whatever name_alg says. Changing name_alg alters only pubArea and so makes the two
    // disagree.
    const std::string name = U16(0x000b) + authn::cose::SHA256(pub);
    const std::string extra =
        extra_data.empty() ? authn::cose::SHA256(cred.auth_data + kCDH) : extra_data;
    // Name, extraData and magic are in place before the signature is made. A changed pub_x or
    // magic is thus correctly hashed and signed, and only the check aimed at that value can refuse
    // it.
    std::string info = U16(magic >> 16) + U16(magic & 0xffff) + U16(0x8017) + Sized("signer") +
                       Sized(extra) + std::string(17 + 8, '\0') + Sized(name) + Sized("");
    Cert cert = fixtures::MakeCert(aik, aik_key.get(), aik_key.get(), kNow);
    AddSAN(cert.get());
    // Signed after AddSAN, because a signature made earlier would not cover the added extension.
    X509_sign(cert.get(), aik_key.get(), EVP_sha256());
    const std::string sig = fixtures::Sign(aik_key.get(), -7, info);
    return TextMap({{"ver", cbor_build_string("2.0")},
                    {"alg", Int(-7)},
                    {"x5c", Array({Bytes(fixtures::DER(cert.get()))})},
                    {"sig", Bytes(sig)},
                    {"certInfo", Bytes(info)},
                    {"pubArea", Bytes(pub)}});
  }

  void AddSAN(X509* cert) {
    X509_NAME* dn = X509_NAME_new();
    for (const std::string& oid : san_oids) {
      // The 1 accepts only the dotted number form, so no id is looked up by name.
      ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
      // Copies the object, so obj can be freed right after. The -1 values take the length from the
      // string's end and append the entry; the 0 starts a new name component for it.
      X509_NAME_add_entry_by_OBJ(dn, obj, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("id:1234"), -1, -1, 0);
      ASN1_OBJECT_free(obj);
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    // set0 hands dn over to gn, and the push below hands gn to names, so freeing names releases
    // all three. The certificate keeps its own encoded copy.
    GENERAL_NAME_set0_value(gn, GEN_DIRNAME, dn);
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    sk_GENERAL_NAME_push(names, gn);
    X509_add1_ext_i2d(cert, NID_subject_alt_name, names, san_critical ? 1 : 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
};

TEST(Statement, TPM) {
  {
    TPMCase c;
    auto ok = Check(AttObj("tpm", c.Statement(), c.cred.auth_data));
    ASSERT_THAT(ok, IsOk());
    EXPECT_EQ(ok->type, "attca");
  }
  using Tweak = std::function<void(TPMCase&)>;
  const std::pair<Tweak, const char*> bad[] = {
      {[](TPMCase& c) {
         c.aik.subject = {{"CN", "aik"}};
       },
       "subject is not empty"},
      {[](TPMCase& c) { c.san_critical = false; }, "subject alternative name not critical"},
      {[](TPMCase& c) { c.san_oids.pop_back(); }, "lacks tpm manufacturer, model or version"},
      {[](TPMCase& c) {
         c.aik.v3[1] = {"extendedKeyUsage", "serverAuth"};
       },
       "lacks the aik certificate purpose"},
      {[](TPMCase& c) {
         c.aik.v3[0] = {"basicConstraints", "CA:TRUE"};
       },
       "is a ca"},
      {[](TPMCase& c) { c.extra_data = std::string(32, 'e'); }, "extraData does not match"},
      {[](TPMCase& c) { c.magic = 0xff544348; }, "bad magic"},
      {[](TPMCase& c) { c.pub_x = std::string(32, 'x'); }, "pubArea point does not match"},
      {[](TPMCase& c) { c.name_alg = 0x0004; }, "name does not match pubArea"},
  };
  for (const auto& [tweak, want] : bad) {
    // A fresh case per entry keeps one tweak from carrying over into the next; it is applied here,
    // before Statement reads the fields.
    TPMCase c;
    tweak(c);
    auto r = Check(AttObj("tpm", c.Statement(), c.cred.auth_data));
    ASSERT_FALSE(r.has_value()) << want;
    // Matching the message shows that the intended check refused the statement and not some
    // earlier one.
    EXPECT_THAT(r.error().text(), HasSubstr(want));
  }
}

}  // namespace
