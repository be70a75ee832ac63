// Reads back what the software authenticator makes with plain OpenSSL, libcbor and
// Boost.JSON, so that the verifier's tests can rely on it.
#include "support/softauthn.hpp"

#include <cbor.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "util/encoding.hpp"

namespace softauthn {
namespace {

namespace json = boost::json;

// ---- small readers ----

struct CborDel {
  void operator()(cbor_item_t* p) const { cbor_decref(&p); }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborDel>;
struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDel>;
struct X509Del {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Del>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

CborPtr LoadCbor(std::string_view bytes, std::size_t* used = nullptr) {
  cbor_load_result res;
  cbor_item_t* item = cbor_load(U(bytes), bytes.size(), &res);
  EXPECT_EQ(res.error.code, CBOR_ERR_NONE);
  if (used != nullptr) *used = res.read;
  return CborPtr(item);
}

std::int64_t CborIntValue(const cbor_item_t* i) {
  if (cbor_isa_uint(i)) return static_cast<std::int64_t>(cbor_get_int(i));
  if (cbor_isa_negint(i)) return -1 - static_cast<std::int64_t>(cbor_get_int(i));
  ADD_FAILURE() << "not an integer";
  return 0;
}

std::string CborBytesValue(const cbor_item_t* i) {
  if (i == nullptr || !cbor_isa_bytestring(i) || !cbor_bytestring_is_definite(i)) {
    ADD_FAILURE() << "not a definite byte string";
    return {};
  }
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(i)),
                     cbor_bytestring_length(i));
}

std::string CborTextValue(const cbor_item_t* i) {
  if (i == nullptr || !cbor_isa_string(i) || !cbor_string_is_definite(i)) return "<not text>";
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(i)), cbor_string_length(i));
}

// Keys of a map in encoded order, as text ("fmt") or integers ("-2").
std::vector<std::string> CborKeys(const cbor_item_t* m) {
  std::vector<std::string> keys;
  for (std::size_t k = 0; k < cbor_map_size(m); ++k) {
    const cbor_item_t* key = cbor_map_handle(m)[k].key;
    keys.push_back(cbor_isa_string(key) ? CborTextValue(key) : std::to_string(CborIntValue(key)));
  }
  return keys;
}

const cbor_item_t* CborGet(const cbor_item_t* m, std::string_view key) {
  for (std::size_t k = 0; k < cbor_map_size(m); ++k) {
    const cbor_pair& p = cbor_map_handle(m)[k];
    const std::string name =
        cbor_isa_string(p.key) ? CborTextValue(p.key) : std::to_string(CborIntValue(p.key));
    if (name == key) return p.value;
  }
  return nullptr;
}

std::string Sha256(std::string_view data) {
  unsigned char out[32];
  EVP_Digest(data.data(), data.size(), out, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 32);
}

std::string B64(const json::value& v) {
  auto d = util::Base64URLDecode(v.as_string());
  EXPECT_TRUE(d.has_value()) << v;
  return d.value_or("");
}

// The public key that a relying party rebuilds from the COSE_Key.
PkeyPtr KeyFromCose(std::string_view cose, std::int64_t alg) {
  std::size_t used = 0;
  CborPtr m = LoadCbor(cose, &used);
  EXPECT_EQ(used, cose.size());
  EXPECT_EQ(CborIntValue(CborGet(m.get(), "3")), alg);
  const std::int64_t kty = CborIntValue(CborGet(m.get(), "1"));
  if (kty == 1) {  // OKP
    EXPECT_EQ(CborKeys(m.get()), (std::vector<std::string>{"1", "3", "-1", "-2"}));
    EXPECT_EQ(CborIntValue(CborGet(m.get(), "-1")), 6);
    const std::string x = CborBytesValue(CborGet(m.get(), "-2"));
    return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(x), x.size()));
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  std::string point;
  const char* type = "RSA";
  if (kty == 2) {  // EC2
    EXPECT_EQ(CborKeys(m.get()), (std::vector<std::string>{"1", "3", "-1", "-2", "-3"}));
    const std::int64_t crv = CborIntValue(CborGet(m.get(), "-1"));
    const char* group = crv == 1 ? "P-256" : crv == 2 ? "P-384" : "P-521";
    const std::size_t size = crv == 1 ? 32 : crv == 2 ? 48 : 66;
    const std::string x = CborBytesValue(CborGet(m.get(), "-2"));
    const std::string y = CborBytesValue(CborGet(m.get(), "-3"));
    EXPECT_EQ(x.size(), size);
    EXPECT_EQ(y.size(), size);
    point = "\x04" + x + y;
    type = "EC";
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  } else {
    EXPECT_EQ(kty, 3);
    EXPECT_EQ(CborKeys(m.get()), (std::vector<std::string>{"1", "3", "-1", "-2"}));
    const std::string nb = CborBytesValue(CborGet(m.get(), "-1"));
    const std::string eb = CborBytesValue(CborGet(m.get(), "-2"));
    n = BN_bin2bn(U(nb), static_cast<int>(nb.size()), nullptr);
    e = BN_bin2bn(U(eb), static_cast<int>(eb.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return PkeyPtr(key);
}

bool Verify(EVP_PKEY* key, std::int64_t alg, std::string_view data, std::string_view sig) {
  const EVP_MD* md = nullptr;
  bool pss = false;
  switch (alg) {
    case kES256:
    case kRS256:
      md = EVP_sha256();
      break;
    case kES384:
    case kRS384:
      md = EVP_sha384();
      break;
    case kES512:
    case kRS512:
      md = EVP_sha512();
      break;
    case kPS256:
      md = EVP_sha256();
      pss = true;
      break;
    case kPS384:
      md = EVP_sha384();
      pss = true;
      break;
    case kPS512:
      md = EVP_sha512();
      pss = true;
      break;
    default:
      break;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss) {
    // Salt length must be exactly the hash length, not merely "auto".
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, EVP_MD_get_size(md)) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx, U(sig), sig.size(), U(data), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

X509Ptr ParseCert(std::string_view der) {
  const unsigned char* p = U(der);
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Whether cert chains to the test CA as the only trust anchor.
bool ChainsToTestCA(X509* cert) {
  X509Ptr ca = ParseCert(TestCACertificateDER());
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

std::string SubjectField(X509* cert, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
  return buf;
}

// A decoded registration response.
struct ParsedRegistration {
  json::object top;
  json::object client_data;
  std::string client_data_json;
  std::string auth_data;
  CborPtr att_obj;
  const cbor_item_t* att_stmt = nullptr;
  std::string fmt;
};

ParsedRegistration ParseRegistration(const std::string& text) {
  ParsedRegistration r;
  r.top = json::parse(text).as_object();
  const json::object& resp = r.top.at("response").as_object();
  r.client_data_json = B64(resp.at("clientDataJSON"));
  r.client_data = json::parse(r.client_data_json).as_object();
  const std::string att = B64(resp.at("attestationObject"));
  std::size_t used = 0;
  r.att_obj = LoadCbor(att, &used);
  EXPECT_EQ(used, att.size());
  EXPECT_EQ(CborKeys(r.att_obj.get()), (std::vector<std::string>{"fmt", "attStmt", "authData"}));
  r.fmt = CborTextValue(CborGet(r.att_obj.get(), "fmt"));
  r.att_stmt = CborGet(r.att_obj.get(), "attStmt");
  r.auth_data = CborBytesValue(CborGet(r.att_obj.get(), "authData"));
  return r;
}

std::uint32_t Counter(std::string_view auth_data) {
  return (std::uint32_t{static_cast<unsigned char>(auth_data[33])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(auth_data[34])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(auth_data[35])} << 8) |
         std::uint32_t{static_cast<unsigned char>(auth_data[36])};
}

// ---- tests ----

class EveryAlgorithm : public ::testing::TestWithParam<std::int64_t> {};

// Registration (packed self attestation) and assertion, read back as a relying party would.
TEST_P(EveryAlgorithm, RegistrationAndAssertionVerify) {
  const std::int64_t alg = GetParam();
  const Credential c = Credential::Make(alg);
  ASSERT_EQ(c.id().size(), 32u);

  PkeyPtr key = KeyFromCose(c.cose_public_key(), alg);
  ASSERT_NE(key, nullptr);
  // The COSE key describes exactly the credential's key (catches unpadded coordinates).
  unsigned char* der = nullptr;
  const int der_len = i2d_PUBKEY(key.get(), &der);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der), der_len), c.public_key_der());
  OPENSSL_free(der);

  RegistrationOptions ro;
  ro.challenge_b64url = "Y2hhbGxlbmdl";
  ro.format = "packed-self";
  ro.sign_count = 7;
  ro.aaguid = std::string(16, '\x2a');
  const Registration reg = MakeRegistration(c, ro);
  const ParsedRegistration r = ParseRegistration(reg.json);

  EXPECT_EQ(r.top.at("id").as_string(), util::Base64URLEncode(c.id()));
  EXPECT_EQ(r.top.at("rawId").as_string(), util::Base64URLEncode(c.id()));
  EXPECT_EQ(r.top.at("type").as_string(), "public-key");
  EXPECT_EQ(r.top.at("authenticatorAttachment").as_string(), "platform");
  EXPECT_TRUE(r.top.at("clientExtensionResults").as_object().empty());
  EXPECT_EQ(json::serialize(r.top.at("response").at("transports")), R"(["internal"])");
  EXPECT_EQ(r.client_data_json, R"({"type":"webauthn.create","challenge":"Y2hhbGxlbmdl",)"
                                R"("origin":"http://localhost:8080","crossOrigin":false})");
  EXPECT_EQ(r.client_data_json, reg.client_data_json);
  EXPECT_EQ(r.auth_data, reg.authenticator_data);

  // rpIdHash | flags UP UV AT | counter | AAGUID | id length | id | COSE key, nothing after.
  const std::string& ad = r.auth_data;
  ASSERT_EQ(ad.size(), 37 + 16 + 2 + 32 + c.cose_public_key().size());
  EXPECT_EQ(ad.substr(0, 32), Sha256("localhost"));
  EXPECT_EQ(static_cast<unsigned char>(ad[32]), 0x45);
  EXPECT_EQ(Counter(ad), 7u);
  EXPECT_EQ(ad.substr(37, 16), ro.aaguid);
  EXPECT_EQ(ad.substr(53, 2), std::string("\x00\x20", 2));
  EXPECT_EQ(ad.substr(55, 32), c.id());
  EXPECT_EQ(ad.substr(87), c.cose_public_key());

  EXPECT_EQ(r.fmt, "packed");
  EXPECT_EQ(CborKeys(r.att_stmt), (std::vector<std::string>{"alg", "sig"}));
  EXPECT_EQ(CborIntValue(CborGet(r.att_stmt, "alg")), alg);
  const std::string signed_data = ad + Sha256(r.client_data_json);
  const std::string sig = CborBytesValue(CborGet(r.att_stmt, "sig"));
  EXPECT_TRUE(Verify(key.get(), alg, signed_data, sig));
  EXPECT_FALSE(Verify(key.get(), alg, signed_data + "x", sig));

  AssertionOptions ao;
  ao.challenge_b64url = "YXNzZXJ0";
  ao.sign_count = 0x01020304;
  ao.user_handle = std::string(32, '\x07');
  const Assertion as = MakeAssertion(c, ao);
  const json::object top = json::parse(as.json).as_object();
  const json::object& resp = top.at("response").as_object();
  const std::string cdj = B64(resp.at("clientDataJSON"));
  const std::string aad = B64(resp.at("authenticatorData"));
  EXPECT_EQ(json::parse(cdj).at("type").as_string(), "webauthn.get");
  EXPECT_EQ(json::parse(cdj).at("challenge").as_string(), "YXNzZXJ0");
  ASSERT_EQ(aad.size(), 37u);
  EXPECT_EQ(static_cast<unsigned char>(aad[32]), 0x05);
  EXPECT_EQ(Counter(aad), 0x01020304u);
  EXPECT_EQ(B64(resp.at("userHandle")), ao.user_handle);
  EXPECT_TRUE(Verify(key.get(), alg, aad + Sha256(cdj), B64(resp.at("signature"))));

  ao.flip_signature_bit = true;
  const Assertion bad = MakeAssertion(c, ao);
  EXPECT_FALSE(
      Verify(key.get(), alg, bad.authenticator_data + Sha256(bad.client_data_json), bad.signature));
}

INSTANTIATE_TEST_SUITE_P(Softauthn, EveryAlgorithm, ::testing::ValuesIn(kAllAlgorithms),
                         [](const auto& info) { return "alg" + std::to_string(-info.param); });

TEST(Softauthn, PackedX5cLeafMeetsRequirementsAndChainsToTestCA) {
  const Credential c = Credential::Make(kRS256);
  RegistrationOptions o;
  o.challenge_b64url = "Yw";
  o.format = "packed-x5c";
  o.aaguid = std::string("0123456789abcdef");
  const ParsedRegistration r = ParseRegistration(RegistrationResponseJSON(c, o));
  EXPECT_EQ(r.fmt, "packed");
  EXPECT_EQ(CborKeys(r.att_stmt), (std::vector<std::string>{"alg", "sig", "x5c"}));
  EXPECT_EQ(CborIntValue(CborGet(r.att_stmt, "alg")), kES256);
  const cbor_item_t* x5c = CborGet(r.att_stmt, "x5c");
  ASSERT_TRUE(cbor_isa_array(x5c));
  ASSERT_EQ(cbor_array_size(x5c), 2u);
  X509Ptr leaf = ParseCert(CborBytesValue(cbor_array_handle(x5c)[0]));
  const std::string ca_der = CborBytesValue(cbor_array_handle(x5c)[1]);
  EXPECT_EQ(ca_der, TestCACertificateDER());
  X509Ptr ca = ParseCert(ca_der);
  ASSERT_TRUE(leaf && ca);

  EVP_PKEY* ca_key = X509_get0_pubkey(ca.get());
  EXPECT_EQ(X509_verify(ca.get(), ca_key), 1);
  EXPECT_EQ(X509_verify(leaf.get(), ca_key), 1);
  EXPECT_TRUE(ChainsToTestCA(leaf.get()));
  EXPECT_EQ(X509_check_ca(ca.get()), 1);

  EXPECT_EQ(X509_get_version(leaf.get()), X509_VERSION_3);
  EXPECT_EQ(SubjectField(leaf.get(), NID_countryName), "US");
  EXPECT_FALSE(SubjectField(leaf.get(), NID_organizationName).empty());
  EXPECT_EQ(SubjectField(leaf.get(), NID_organizationalUnitName), "Authenticator Attestation");
  EXPECT_FALSE(SubjectField(leaf.get(), NID_commonName).empty());
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(leaf.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->ca, 0);
  BASIC_CONSTRAINTS_free(bc);

  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
  const int idx = X509_get_ext_by_OBJ(leaf.get(), oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(idx, 0);
  X509_EXTENSION* ext = X509_get_ext(leaf.get(), idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v)),
      "\x04\x10" + o.aaguid);

  EXPECT_TRUE(Verify(X509_get0_pubkey(leaf.get()), kES256, r.auth_data + Sha256(r.client_data_json),
                     CborBytesValue(CborGet(r.att_stmt, "sig"))));

  // A broken leaf on request: version 1 carries no extensions at all.
  o.cert.version = 1;
  const ParsedRegistration v1 = ParseRegistration(RegistrationResponseJSON(c, o));
  X509Ptr leaf1 = ParseCert(CborBytesValue(cbor_array_handle(CborGet(v1.att_stmt, "x5c"))[0]));
  EXPECT_EQ(X509_get_version(leaf1.get()), X509_VERSION_1);
  EXPECT_EQ(X509_get_ext_count(leaf1.get()), 0);
}

TEST(Softauthn, FidoU2fSignsU2fVerificationData) {
  const Credential c = Credential::Make(kES256);
  RegistrationOptions o;
  o.challenge_b64url = "Yw";
  o.format = "fido-u2f";
  o.aaguid = std::string(16, '\x01');  // ignored: U2F authenticators have no AAGUID
  const ParsedRegistration r = ParseRegistration(RegistrationResponseJSON(c, o));
  EXPECT_EQ(r.fmt, "fido-u2f");
  EXPECT_EQ(CborKeys(r.att_stmt), (std::vector<std::string>{"sig", "x5c"}));
  EXPECT_EQ(r.auth_data.substr(37, 16), std::string(16, '\0'));
  const cbor_item_t* x5c = CborGet(r.att_stmt, "x5c");
  ASSERT_EQ(cbor_array_size(x5c), 1u);
  X509Ptr cert = ParseCert(CborBytesValue(cbor_array_handle(x5c)[0]));
  ASSERT_NE(cert, nullptr);
  EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
  EXPECT_EQ(EVP_PKEY_get_bits(cert_key), 256);
  EXPECT_EQ(EVP_PKEY_get_base_id(cert_key), EVP_PKEY_EC);
  EXPECT_TRUE(ChainsToTestCA(cert.get()));

  CborPtr cose = LoadCbor(c.cose_public_key());
  const std::string data = std::string(1, '\0') + r.auth_data.substr(0, 32) +
                           Sha256(r.client_data_json) + c.id() + "\x04" +
                           CborBytesValue(CborGet(cose.get(), "-2")) +
                           CborBytesValue(CborGet(cose.get(), "-3"));
  EXPECT_TRUE(Verify(cert_key, kES256, data, CborBytesValue(CborGet(r.att_stmt, "sig"))));

  EXPECT_THROW(RegistrationResponseJSON(Credential::Make(kEdDSA), o), std::runtime_error);
}

TEST(Softauthn, ChosenFieldsReachTheResponse) {
  const Credential c = Credential::Make(kES256);
  RegistrationOptions ro;
  ro.challenge_b64url = "Yw";
  ro.origin = "https://a.example";
  ro.cross_origin = true;
  ro.top_origin = "https://b.example";
  ro.transports = {};
  ro.attachment = "";
  ro.flags = {.up = false, .uv = false, .be = true, .bs = true};
  ro.rp_id_hash_override = std::string(32, 'h');
  const ParsedRegistration r = ParseRegistration(RegistrationResponseJSON(c, ro));
  EXPECT_EQ(r.fmt, "none");
  EXPECT_EQ(cbor_map_size(r.att_stmt), 0u);
  EXPECT_EQ(r.client_data_json,
            R"({"type":"webauthn.create","challenge":"Yw","origin":"https://a.example",)"
            R"("crossOrigin":true,"topOrigin":"https://b.example"})");
  EXPECT_FALSE(r.top.at("response").as_object().contains("transports"));
  EXPECT_FALSE(r.top.contains("authenticatorAttachment"));
  EXPECT_EQ(r.auth_data.substr(0, 32), ro.rp_id_hash_override);
  EXPECT_EQ(static_cast<unsigned char>(r.auth_data[32]), 0x40 | 0x08 | 0x10);

  ro.attested_credential_data = false;
  const Registration bare = MakeRegistration(c, ro);
  EXPECT_EQ(bare.authenticator_data.size(), 37u);
  EXPECT_EQ(static_cast<unsigned char>(bare.authenticator_data[32]), 0x08 | 0x10);

  AssertionOptions ao;
  ao.challenge_b64url = "Yw";
  ao.cross_origin.reset();
  ao.flags.at_in_assertion = true;
  ao.client_data_json_override = R"({"type":"webauthn.get","tokenBinding":{"status":"x"}})";
  const Assertion a = MakeAssertion(c, ao);
  const json::object top = json::parse(a.json).as_object();
  EXPECT_FALSE(top.at("response").as_object().contains("userHandle"));
  EXPECT_EQ(B64(top.at("response").at("clientDataJSON")), ao.client_data_json_override);
  EXPECT_EQ(static_cast<unsigned char>(a.authenticator_data[32]), 0x45);
  EXPECT_EQ(a.authenticator_data.substr(37 + 16 + 2 + 32), c.cose_public_key());
  PkeyPtr key = KeyFromCose(c.cose_public_key(), kES256);
  EXPECT_TRUE(Verify(key.get(), kES256, a.authenticator_data + Sha256(ao.client_data_json_override),
                     a.signature));

  ao.client_data_json_override.clear();
  EXPECT_EQ(MakeAssertion(c, ao).client_data_json,
            R"({"type":"webauthn.get","challenge":"Yw","origin":"http://localhost:8080"})");
}

}  // namespace
}  // namespace softauthn
