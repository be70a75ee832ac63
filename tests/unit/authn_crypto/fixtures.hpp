// Keys, COSE encodings, signatures and certificates made in the test with
// OpenSSL and libcbor, so that the verifier is checked against independent code.
#pragma once

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace fixtures {

// Lets PKey own a key. The functions below take a raw EVP_PKEY* that they only borrow, so the
// caller's PKey must outlive the call.
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// curve is an OpenSSL group name such as "P-256". If key generation fails the PKey is null, so a
// misspelt name shows up only where the key is used.
inline PKey NewEC(const char* curve) {
  return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}
inline PKey NewEd25519() { return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }
// bits is a std::size_t because the keygen call is variadic and reads that type for RSA; an int
// passed there would be undefined behaviour.
inline PKey NewRSA(std::size_t bits = 2048) {
  return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits));
}

inline std::string Bytes(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Uncompressed EC point without the 0x04 prefix: x || y.
inline std::string ECPoint(EVP_PKEY* k) {
  // The largest point needed, on P-521, takes 1 + 2 * 66 = 133 bytes.
  unsigned char buf[200];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &len);
  return Bytes(buf + 1, len - 1);
}

inline std::string RawPublic(EVP_PKEY* k) {
  unsigned char buf[64];
  // Goes in as the buffer's capacity and comes back as the key's length, 32 for Ed25519.
  std::size_t len = sizeof buf;
  EVP_PKEY_get_raw_public_key(k, buf, &len);
  return Bytes(buf, len);
}

inline std::string BNParam(EVP_PKEY* k, const char* name) {
  // Starts null so that OpenSSL allocates the number, which must then be freed here.
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  // BN_num_bytes is the minimal length, so the big-endian result has no leading zero: the exponent
  // 65537 becomes 01 00 01.
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// A CBOR value for building test maps: integer, byte string, text or bool.
struct Text {
  // Wrapped in its own type because a bare std::string in Value means a byte string.
  std::string s;
};
using Value = std::variant<std::int64_t, std::string, Text, bool>;

// Returns a new reference that the caller must hand on or release.
inline cbor_item_t* Build(const Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    // CBOR stores a negative n as -1 - n, so -7 is stored as 6. The subtraction cannot overflow,
    // even for the smallest int64.
    return *i >= 0 ? cbor_build_uint64(static_cast<std::uint64_t>(*i))
                   : cbor_build_negint64(static_cast<std::uint64_t>(-1 - *i));
  }
  if (auto* b = std::get_if<std::string>(&v)) {
    return cbor_build_bytestring(reinterpret_cast<cbor_data>(b->data()), b->size());
  }
  if (auto* t = std::get_if<Text>(&v)) {
    return cbor_build_stringn(t->s.data(), t->s.size());
  }
  return cbor_build_bool(std::get<bool>(v));
}

// Takes over the caller's reference: item is released here and must not be used afterwards.
inline std::string Serialize(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  std::size_t size = 0;
  const std::size_t len = cbor_serialize_alloc(item, &buf, &size);
  std::string out = Bytes(buf, len);
  free(buf);
  cbor_decref(&item);
  return out;
}

// An integer-keyed CBOR map (COSE_Key) in the given order.
inline std::string IntMap(const std::vector<std::pair<std::int64_t, Value>>& entries) {
  cbor_item_t* map = cbor_new_definite_map(entries.size());
  for (const auto& [k, v] : entries) {
    // cbor_map_add takes its own references, and cbor_move gives up the ones from Build, so the
    // map is left as sole owner and Serialize frees the whole tree. Duplicate keys are written as
    // given, which lets a test build a malformed map.
    cbor_map_add(map, {cbor_move(Build(k)), cbor_move(Build(v))});
  }
  return Serialize(map);
}

// The COSE_Key of `key` for `alg` (EC2, OKP or RSA by key type).
inline std::string CoseKey(EVP_PKEY* key, std::int64_t alg) {
  // alg goes into label 3 without a check against the key, so a test can pair a key with a foreign
  // algorithm.
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      const std::string xy = ECPoint(key);
      // x || y is 64 bytes on P-256 and 96 on P-384. Any other size, such as the 132 of P-521, is
      // labelled curve 3.
      const std::int64_t crv = xy.size() == 64 ? 1 : xy.size() == 96 ? 2 : 3;
      return IntMap({{1, std::int64_t{2}},
                     {3, alg},
                     {-1, crv},
                     {-2, xy.substr(0, xy.size() / 2)},
                     {-3, xy.substr(xy.size() / 2)}});
    }
    case EVP_PKEY_ED25519:
      // Key type 1 with curve 6 is Ed25519, which has one public value and no y.
      return IntMap({{1, std::int64_t{1}}, {3, alg}, {-1, std::int64_t{6}}, {-2, RawPublic(key)}});
    default:
      return IntMap({{1, std::int64_t{3}},
                     {3, alg},
                     {-1, BNParam(key, OSSL_PKEY_PARAM_RSA_N)},
                     {-2, BNParam(key, OSSL_PKEY_PARAM_RSA_E)}});
  }
}

// Groups the algorithms by hash: -7, -37 and -257 are ECDSA, PSS and PKCS #1 v1.5 with SHA-256.
// Null is also the right digest for Ed25519, which hashes inside the signature scheme.
inline const EVP_MD* MDFor(std::int64_t alg) {
  switch (alg) {
    case -7:
    case -37:
    case -257:
      return EVP_sha256();
    case -35:
    case -38:
    case -258:
      return EVP_sha384();
    case -36:
    case -39:
    case -259:
      return EVP_sha512();
    case -65535:
      return EVP_sha1();
    default:
      return nullptr;
  }
}

// A signature by `key` as COSE algorithm `alg` would be made.
inline std::string Sign(EVP_PKEY* key, std::int64_t alg, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Set by the init call and owned by ctx, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, MDFor(alg), nullptr, key);
  // OpenSSL signs with PKCS #1 v1.5 padding unless told otherwise. COSE wants a PSS salt as long
  // as the digest, 32 bytes for -37.
  if (alg == -37 || alg == -38 || alg == -39) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t len = 0;
  // With a null buffer the call only reports the largest possible size.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // DER-encoded ECDSA signatures vary in length, so the unused tail must be cut or it would count
  // as part of the signature.
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// A certificate description; Make() signs it with `issuer_key`.
struct CertSpec {
  std::vector<std::pair<std::string, std::string>> subject;  // short names: C, O, OU, CN
  std::vector<std::pair<std::string, std::string>> issuer;   // defaults to the subject
  // The constant's value is 2, because X.509 numbers versions from zero.
  long version = X509_VERSION_3;
  long not_before = -3600;  // seconds from `now`
  long not_after = 3600;
  // Extensions as (oid or name, critical, DER value); added in order.
  struct Ext {
    std::string oid;
    bool critical;
    // Only the inner value; MakeCert adds the OCTET STRING around it.
    std::string der;
  };
  std::vector<Ext> exts;
  std::vector<std::pair<std::string, std::string>>
      v3;  // X509V3 config: ("basicConstraints", "CA:FALSE")
};

inline void AddNames(X509_NAME* name,
                     const std::vector<std::pair<std::string, std::string>>& rdns) {
  for (const auto& [k, v] : rdns) {
    // The trailing -1 and 0 append each entry as an RDN of its own, so the vector's order is the
    // order in the name.
    X509_NAME_add_entry_by_txt(name, k.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(v.data()),
                               static_cast<int>(v.size()), -1, 0);
  }
}

// For a self-signed certificate, pass the same key twice and leave spec.issuer empty. The serial
// number is 1 in every certificate.
inline Cert MakeCert(const CertSpec& spec, EVP_PKEY* subject_key, EVP_PKEY* issuer_key,
                     std::time_t now) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), spec.version);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Both limits count from the caller's now, not the system clock, so a test can work at a fixed
  // time.
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, spec.not_before, &now);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, spec.not_after, &now);
  X509_set_pubkey(cert.get(), subject_key);
  AddNames(X509_get_subject_name(cert.get()), spec.subject);
  AddNames(X509_get_issuer_name(cert.get()), spec.issuer.empty() ? spec.subject : spec.issuer);
  for (const auto& [name, value] : spec.v3) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate serves as its own issuer and subject here, so extensions computed from the
    // key or names, such as subjectKeyIdentifier, need those set first.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, &ctx, name.c_str(), value.c_str());
    // The certificate keeps a copy, so the extension is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  for (const auto& e : spec.exts) {
    // The 1 makes OpenSSL accept only the dotted numeric form.
    ASN1_OBJECT* obj = OBJ_txt2obj(e.oid.c_str(), 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(e.der.data()),
                          static_cast<int>(e.der.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, e.critical ? 1 : 0, data);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(obj);
  }
  const EVP_MD* md = EVP_PKEY_get_base_id(issuer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Must come last: the signature covers the fields and extensions as they stand at this point.
  X509_sign(cert.get(), issuer_key, md);
  return cert;
}

inline std::string DER(X509* cert) {
  // A null pointer makes i2d_X509 allocate the buffer, which must go back through OPENSSL_free.
  unsigned char* buf = nullptr;
  const int len = i2d_X509(cert, &buf);
  std::string out = Bytes(buf, static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

}  // namespace fixtures
