/*
 * Plays a WebAuthn authenticator and browser in software, building registration and assertion
 * replies both as raw parts and as JSON. A Credential holds an algorithm, an id, a COSE public key
 * and a shared OpenSSL key; Make and FromPrivateKeyPEM fill them in, and Sign uses them.
 * MakeRegistration and MakeAssertion run in a fixed order, since each step consumes the bytes of
 * the one before: client data, its SHA-256, authenticator data, the signature if there is one, and
 * then the JSON. Certificates for attestation come from one CA shared by the whole process. Failed
 * checks throw std::runtime_error, mostly through Fail.
 */
#include "support/softauthn.hpp"

#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/json_writer.hpp"

namespace softauthn {

// Gives the helpers below the credential's OpenSSL key.
struct CredentialAccess {
  // The pointer is borrowed: it stays valid while some copy of the credential lives, and callers
  // must not free it.
  static EVP_PKEY* Key(const Credential& c) { return static_cast<EVP_PKEY*>(c.key_.get()); }
};

namespace {

// Adds the oldest entry of the thread's OpenSSL error queue, if there is one, to the message
// before throwing.
[[noreturn]] void Fail(const std::string& what) {
  std::string text = "softauthn: " + what;
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // Drops the remaining queue entries, so that a later failure does not report one of them as its
  // own cause.
  ERR_clear_error();
  throw std::runtime_error(text);
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Only reinterprets the pointer that OpenSSL and libcbor want as unsigned char. Nothing is copied
// or terminated, so the length must travel separately and the viewed data must outlive the use.
const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Throws directly rather than through Fail, because the reason is in the util error and not in
// OpenSSL's queue.
std::string Random(std::size_t n) {
  auto r = util::RandomBytes(n);
  if (!r) throw std::runtime_error("softauthn: random bytes: " + r.error().text());
  return *r;
}

// Returns the 32 raw digest bytes, not hex, ready to be concatenated into signed data.
std::string Sha256(std::string_view data) {
  unsigned char out[32];
  unsigned int n = 0;
  Check(EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr) == 1, "sha256");
  return std::string(reinterpret_cast<char*>(out), n);
}

// ---- keys and signatures ----

struct AlgInfo {
  const EVP_MD* md;  // nullptr for Ed25519
  // True makes SignWith switch an RSA key to PSS padding; false leaves RSA at OpenSSL's default,
  // PKCS#1 v1.5, and has no bearing on EC or Ed25519 keys.
  bool pss;
};

// ES and RS algorithms share entries because only the digest is chosen here; the key type decides
// the rest. FromPrivateKeyPEM also calls this just to reject unknown algorithms.
AlgInfo InfoFor(std::int64_t alg) {
  switch (alg) {
    case kES256:
    case kRS256:
      return {EVP_sha256(), false};
    case kES384:
    case kRS384:
      return {EVP_sha384(), false};
    case kES512:
    case kRS512:
      return {EVP_sha512(), false};
    case kPS256:
      return {EVP_sha256(), true};
    case kPS384:
      return {EVP_sha384(), true};
    case kPS512:
      return {EVP_sha512(), true};
    case kEdDSA:
      return {nullptr, false};
  }
  Fail("unsupported algorithm " + std::to_string(alg));
}

PkeyPtr GenerateKey(std::int64_t alg) {
  EVP_PKEY* k = nullptr;
  switch (alg) {
    case kES256:
      k = EVP_EC_gen("P-256");
      break;
    case kES384:
      k = EVP_EC_gen("P-384");
      break;
    // ES512 is named after its hash, SHA-512; the curve that goes with it really is P-521.
    case kES512:
      k = EVP_EC_gen("P-521");
      break;
    case kEdDSA:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case kPS256:
    case kPS384:
    case kPS512:
    case kRS256:
    case kRS384:
    case kRS512:
      // One size serves all the RSA algorithms. PS512 needs the most room, 64 bytes of hash + 64
      // of salt + 2 = 130, and a 2048-bit modulus offers 256.
      k = EVP_RSA_gen(2048);
      break;
    default:
      Fail("unsupported algorithm " + std::to_string(alg));
  }
  Check(k != nullptr, "key generation");
  return PkeyPtr(k);
}

// Signs in one shot with EVP_DigestSign, which Ed25519 requires since it cannot take its data in
// pieces. EC signatures come out DER encoded, the form WebAuthn uses for them.
std::string SignWith(EVP_PKEY* key, std::int64_t alg, std::string_view data) {
  const AlgInfo info = InfoFor(alg);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Check(ctx != nullptr, "EVP_MD_CTX_new");
  // Owned by ctx once the init call has set it, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  Check(EVP_DigestSignInit(ctx.get(), &pctx, info.md, nullptr, key) == 1, "sign init");
  if (info.pss) {
    // COSE fixes these for the PS algorithms: a salt as long as the digest, and MGF1 over the same
    // hash. PS256 thus gets SHA-256 twice and a 32-byte salt.
    Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, info.md) == 1,
          "pss parameters");
  }
  // With a null buffer the call only reports the largest size the signature can have.
  std::size_t n = 0;
  Check(EVP_DigestSign(ctx.get(), nullptr, &n, U(data), data.size()) == 1, "sign size");
  std::string sig(n, '\0');
  Check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, U(data),
                       data.size()) == 1,
        "sign");
  // A DER EC signature varies in length: for P-256 the first call reports 72 bytes while the
  // signature is often 70 or 71. Without the cut, stray zero bytes would trail it.
  sig.resize(n);
  return sig;
}

// 0x04 || x || y of an EC key.
std::string EcPoint(EVP_PKEY* key) {
  // The largest point here is that of P-521, 1 + 2 * 66 = 133 bytes, so the buffer has room to
  // spare.
  unsigned char buf[256];
  std::size_t n = 0;
  Check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf,
                                        &n) == 1,
        "EC public point");
  return std::string(reinterpret_cast<char*>(buf), n);
}

// Gives the number as big-endian bytes without leading zeros, as COSE wants the RSA modulus and
// exponent: 65537 becomes 01 00 01.
std::string BnParam(EVP_PKEY* key, const char* name) {
  // Must start as null, which tells OpenSSL to allocate the BIGNUM; the caller then owns it.
  BIGNUM* raw = nullptr;
  Check(EVP_PKEY_get_bn_param(key, name, &raw) == 1, "RSA parameter");
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  std::string out(BN_num_bytes(bn.get()), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// ---- CBOR (definite lengths, shortest integer forms) ----

cbor_item_t* CborInt(std::int64_t v) {
  const bool neg = v < 0;
  // CBOR stores a negative v as -1 - v: -7 becomes 6 and takes the 8-bit branch, while -257
  // becomes 256 and needs 16 bits. Written this way, the lowest int64 does not overflow either.
  const std::uint64_t m = neg ? static_cast<std::uint64_t>(-1 - v) : static_cast<std::uint64_t>(v);
  // Values up to 23 also go this way; libcbor folds them into the single head byte when it
  // serializes.
  if (m <= 0xff) return neg ? cbor_build_negint8(m) : cbor_build_uint8(m);
  if (m <= 0xffff) return neg ? cbor_build_negint16(m) : cbor_build_uint16(m);
  if (m <= 0xffffffff) return neg ? cbor_build_negint32(m) : cbor_build_uint32(m);
  return neg ? cbor_build_negint64(m) : cbor_build_uint64(m);
}

// Copies the bytes into a new item, so a temporary string may be passed. The item is null when
// allocation fails, which MapAdd checks for keys and values.
cbor_item_t* CborBytes(std::string_view b) { return cbor_build_bytestring(U(b), b.size()); }

cbor_item_t* CborText(std::string_view s) { return cbor_build_stringn(s.data(), s.size()); }

// Adds key -> value, taking ownership of both.
void MapAdd(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  // cbor_move gives up the caller's reference as the map takes its own, leaving the map as sole
  // owner. A definite map refuses pairs beyond its declared size, so raise the count given to
  // cbor_new_definite_map when adding an entry.
  Check(key != nullptr && value != nullptr &&
            cbor_map_add(map, cbor_pair{.key = cbor_move(key), .value = cbor_move(value)}),
        "cbor map");
}

// Serializes and releases item.
std::string CborTake(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  std::size_t cap = 0;
  const std::size_t n = cbor_serialize_alloc(item, &buf, &cap);
  // Releases the whole tree, nested items included, before the result is looked at, so the failure
  // path does not leak it.
  cbor_decref(&item);
  if (n == 0) {
    std::free(buf);
    Fail("cbor serialize");
  }
  std::string out(reinterpret_cast<char*>(buf), n);
  std::free(buf);
  return out;
}

// Encodes the public key as a COSE_Key map. Pairs are serialized in the order added, and the
// labels 1, 3, -1, -2, -3 encode as 01 03 20 21 22, the ascending order that CTAP2's canonical
// CBOR demands. What the negative labels mean depends on the key type in label 1.
std::string CoseKey(EVP_PKEY* key, std::int64_t alg) {
  cbor_item_t* m = nullptr;
  switch (alg) {
    case kES256:
    case kES384:
    case kES512: {
      const std::string p = EcPoint(key);
      // Drops the 0x04 byte and halves the rest: a P-256 point has 65 bytes, so len is 32, with x
      // at offset 1 and y at 33.
      const std::size_t len = (p.size() - 1) / 2;
      m = cbor_new_definite_map(5);
      MapAdd(m, CborInt(1), CborInt(2));  // kty: EC2
      MapAdd(m, CborInt(3), CborInt(alg));
      // The COSE curve number follows from the algorithm: 1 is P-256, 2 is P-384 and 3 is P-521.
      MapAdd(m, CborInt(-1), CborInt(alg == kES256 ? 1 : alg == kES384 ? 2 : 3));
      MapAdd(m, CborInt(-2), CborBytes(std::string_view(p).substr(1, len)));
      MapAdd(m, CborInt(-3), CborBytes(std::string_view(p).substr(1 + len, len)));
      break;
    }
    case kEdDSA: {
      unsigned char raw[32];
      // Goes in as the buffer's capacity and comes back as the key's length.
      std::size_t n = sizeof raw;
      Check(EVP_PKEY_get_raw_public_key(key, raw, &n) == 1, "Ed25519 public key");
      m = cbor_new_definite_map(4);
      MapAdd(m, CborInt(1), CborInt(1));  // kty: OKP
      MapAdd(m, CborInt(3), CborInt(alg));
      MapAdd(m, CborInt(-1), CborInt(6));  // crv: Ed25519
      MapAdd(m, CborInt(-2), CborBytes(std::string_view(reinterpret_cast<char*>(raw), n)));
      break;
    }
    // Whatever is left is taken to be RSA. Both makers of credentials reject unknown algorithms
    // before they get here, Make in GenerateKey and FromPrivateKeyPEM in InfoFor.
    default: {
      m = cbor_new_definite_map(4);
      MapAdd(m, CborInt(1), CborInt(3));  // kty: RSA
      MapAdd(m, CborInt(3), CborInt(alg));
      // For RSA, label -1 holds the modulus and -2 the exponent, not a curve and a coordinate.
      MapAdd(m, CborInt(-1), CborBytes(BnParam(key, OSSL_PKEY_PARAM_RSA_N)));
      MapAdd(m, CborInt(-2), CborBytes(BnParam(key, OSSL_PKEY_PARAM_RSA_E)));
    }
  }
  return CborTake(m);
}

// ---- certificates ----

struct Name {
  // The order matters, since specs fill these by position. MakeCert leaves an empty field out of
  // the subject.
  std::string c, o, ou, cn;
};

// What MakeCert needs for one certificate. The keys and the issuer are borrowed and must outlive
// the call, and issuer_key must belong to issuer, or to the subject itself when self-signed, for
// the signature to verify.
struct CertSpec {
  EVP_PKEY* subject_key = nullptr;
  EVP_PKEY* issuer_key = nullptr;
  X509* issuer = nullptr;  // nullptr: self-signed
  Name subject = {};
  int version = 3;
  bool ca = false;
  std::optional<std::string> aaguid = std::nullopt;  // id-fido-gen-ce-aaguid value
  bool aaguid_critical = false;
  // Both limits are seconds relative to the moment of creation; the defaults run from one day ago
  // to 3650 days ahead.
  std::int64_t not_before_s = -24 * 3600;
  std::int64_t not_after_s = 10LL * 365 * 24 * 3600;
};

// Takes the value in OpenSSL's configuration syntax, where a leading "critical," marks the
// extension critical.
void AddConfExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  Check(ext != nullptr, "certificate extension");
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed whether or not the call succeeded, and only then
  // is the result checked.
  X509_EXTENSION_free(ext);
  Check(ok == 1, "add extension");
}

void AddAaguidExt(X509* cert, const std::string& aaguid, bool critical) {
  // The DER length below is a single byte, which can express at most 127. A 16-byte AAGUID gives
  // 04 10 and then its bytes, 18 in all.
  if (aaguid.size() > 127) Fail("AAGUID extension value too long");
  // The extension value is the DER of an OCTET STRING that holds the AAGUID.
  const std::string der = std::string{'\x04', static_cast<char>(aaguid.size())} + aaguid;
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  Check(oid != nullptr && value != nullptr &&
            ASN1_OCTET_STRING_set(value, U(der), static_cast<int>(der.size())) == 1,
        "AAGUID extension");
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, critical ? 1 : 0, value);
  // The extension has its own copies of the identifier and the value, so both are released here.
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  Check(ext != nullptr, "AAGUID extension");
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  Check(ok == 1, "add AAGUID extension");
}

// Fills in a certificate and signs it. The steps depend on each other: the subject comes before
// the issuer name, the public key before the extensions, and the signature last.
X509Ptr MakeCert(const CertSpec& s) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // Any version other than 1 produces a v3 certificate.
  Check(X509_set_version(cert.get(), s.version == 1 ? X509_VERSION_1 : X509_VERSION_3) == 1,
        "version");

  // 120 random bits fit in 15 bytes, within the 20 that X.509 allows, and make it very unlikely
  // that two certificates of the shared CA get the same serial.
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  Check(serial && BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "serial");
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(s.not_before_s)) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(s.not_after_s)),
        "validity");

  // This is the certificate's own name object, so the entries added below change the certificate
  // directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const std::string& v) {
    if (v.empty()) return;
    Check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, U(v), static_cast<int>(v.size()),
                                     -1, 0) == 1,
          "subject name");
  };
  add("C", s.subject.c);
  add("O", s.subject.o);
  add("OU", s.subject.ou);
  add("CN", s.subject.cn);
  // A self-signed certificate is its own issuer. Its subject has to be complete by now, because
  // the next call copies it as the issuer name.
  X509* issuer = s.issuer != nullptr ? s.issuer : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "issuer name");
  Check(X509_set_pubkey(cert.get(), s.subject_key) == 1, "public key");

  // X.509 v1 has no extensions, so ca and aaguid have no effect on such a certificate.
  if (s.version != 1) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
    AddConfExt(cert.get(), &ctx, NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "CA:FALSE");
    // "hash" derives the identifier from the public key set above.
    AddConfExt(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    // Copies the key identifier out of the issuer's certificate, so the issuer must have one; the
    // test CA does.
    if (s.issuer != nullptr) {
      AddConfExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    }
    if (s.ca) AddConfExt(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (s.aaguid) AddAaguidExt(cert.get(), *s.aaguid, s.aaguid_critical);
  }
  // The signature covers everything set so far, so later changes to the certificate would
  // invalidate it. The call returns the signature's length, hence the test for > 0.
  Check(X509_sign(cert.get(), s.issuer_key, EVP_sha256()) > 0, "certificate signature");
  return cert;
}

std::string CertDER(X509* cert) {
  // Null makes OpenSSL allocate the output, which must then go back through OPENSSL_free.
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert, &buf);
  Check(n > 0, "certificate DER");
  std::string out(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  return out;
}

struct TestCA {
  PkeyPtr key;
  X509Ptr cert;
  std::string der;
};

// Built on the first call and kept until the process ends, so certificates issued by different
// calls chain to the same root. The key is new in each run, so the certificate must not be stored
// as a fixture.
const TestCA& CA() {
  static const TestCA ca = [] {
    TestCA t;
    t.key = GenerateKey(kES256);
    CertSpec s{.subject_key = t.key.get(),
               .issuer_key = t.key.get(),
               .issuer = nullptr,
               .subject = {"US", "Tarnhold Test", "Test CA", "Tarnhold Test Attestation CA"},
               .ca = true};
    t.cert = MakeCert(s);
    t.der = CertDER(t.cert.get());
    return t;
  }();
  return ca;
}

// ---- client data and authenticator data ----

// The JSON string form that browsers use for client data: only '"' and '\' are
// backslash-escaped, other control characters become \u00XX, everything else is verbatim.
void AppendClientDataString(std::string& out, std::string_view s) {
  out += '"';
  // Reads bytes as unsigned, so UTF-8 bytes from 0x80 up do not turn negative and fall into the
  // control character branch.
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
}

// Assembled by hand because the exact bytes get hashed and signed. An unset cross_origin leaves
// the key out altogether, whereas false writes it as false.
std::string ClientDataJSON(std::string_view type, std::string_view challenge,
                           std::string_view origin, const std::optional<bool>& cross_origin,
                           const std::optional<std::string>& top_origin) {
  std::string out = "{\"type\":";
  AppendClientDataString(out, type);
  out += ",\"challenge\":";
  AppendClientDataString(out, challenge);
  out += ",\"origin\":";
  AppendClientDataString(out, origin);
  if (cross_origin) out += *cross_origin ? ",\"crossOrigin\":true" : ",\"crossOrigin\":false";
  if (top_origin) {
    out += ",\"topOrigin\":";
    AppendClientDataString(out, *top_origin);
  }
  out += '}';
  return out;
}

// An empty override means the real hash is used. Any other value is taken as it is, without a
// length check.
std::string RpIdHash(const std::string& rp_id, const std::string& override_hash) {
  return override_hash.empty() ? Sha256(rp_id) : override_hash;
}

// The at bit comes from the caller, not from f, so it can follow the data really appended. With
// up, uv and at set the byte is 0x01 | 0x04 | 0x40 = 0x45.
std::uint8_t FlagsByte(const Flags& f, bool at) {
  return (f.up ? 0x01 : 0) | (f.uv ? 0x04 : 0) | (f.be ? 0x08 : 0) | (f.bs ? 0x10 : 0) |
         (at ? 0x40 : 0);
}

// Fills from the last byte backwards: 32 in two bytes is 00 20. Bits beyond the given width are
// dropped, so the width must suit the value.
std::string BigEndian(std::uint64_t v, int bytes) {
  std::string out(bytes, '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

std::string AttestedCredentialData(const Credential& c, const std::string& aaguid) {
  // The AAGUID has no length prefix, so any other size would shift the fields after it. Behind it
  // come two length bytes, the id and the key; with a 32-byte id the key starts at offset 50.
  if (aaguid.size() != 16) Fail("AAGUID must be 16 bytes");
  return aaguid + BigEndian(c.id().size(), 2) + c.id() + c.cose_public_key();
}

std::string AuthData(const std::string& rp_id_hash, const Flags& f, std::uint32_t count,
                     const std::string* attested) {
  // The pointer decides both the flag and the appended bytes, which keeps the two in agreement.
  // Without attested data and with a 32-byte hash the result has 32 + 1 + 4 = 37 bytes.
  return rp_id_hash + static_cast<char>(FlagsByte(f, attested != nullptr)) + BigEndian(count, 4) +
         (attested != nullptr ? *attested : std::string());
}

// ---- attestation statements ----

// attStmt for o.format over authData and the client data hash; sets fmt.
cbor_item_t* AttestationStatement(const Credential& c, const RegistrationOptions& o,
                                  const std::string& rp_id_hash, const std::string& auth_data,
                                  const std::string& cdh, std::string& fmt) {
  // Both packed variants sign this; fido-u2f assembles a sequence of its own below.
  const std::string signed_data = auth_data + cdh;
  if (o.format == "none") {
    fmt = "none";
    return cbor_new_definite_map(0);
  }
  // Self attestation: the credential's own key signs, so alg must be the credential's and there is
  // no x5c.
  if (o.format == "packed-self") {
    fmt = "packed";
    cbor_item_t* m = cbor_new_definite_map(2);
    MapAdd(m, CborText("alg"), CborInt(c.alg()));
    MapAdd(m, CborText("sig"), CborBytes(c.Sign(signed_data)));
    return m;
  }
  if (o.format == "packed-x5c") {
    fmt = "packed";
    const TestCA& ca = CA();
    // A new attestation key for each call. It signs the statement in place of the credential key,
    // so alg below is kES256 whatever the credential uses.
    PkeyPtr leaf_key = GenerateKey(kES256);
    const AttestationCertOptions& co = o.cert;
    // When the AAGUID extension is enabled it repeats o.aaguid, unless aaguid_in_extension
    // supplies a different value to make the two disagree.
    CertSpec s{.subject_key = leaf_key.get(),
               .issuer_key = ca.key.get(),
               .issuer = ca.cert.get(),
               .subject = {co.country, co.organization, co.org_unit, co.common_name},
               .version = co.version,
               .ca = co.basic_constraints_ca,
               .aaguid = co.aaguid_extension
                             ? std::optional(co.aaguid_in_extension.value_or(o.aaguid))
                             : std::nullopt,
               .aaguid_critical = co.aaguid_extension_critical,
               .not_before_s = co.not_before_offset_s,
               .not_after_s = co.not_after_offset_s};
    X509Ptr leaf = MakeCert(s);
    cbor_item_t* x5c = cbor_new_definite_array(2);
    // The leaf must come first, as verifiers take the first certificate's key to check sig; its
    // issuer follows.
    Check(cbor_array_push(x5c, cbor_move(CborBytes(CertDER(leaf.get())))) &&
              cbor_array_push(x5c, cbor_move(CborBytes(ca.der))),
          "x5c");
    cbor_item_t* m = cbor_new_definite_map(3);
    MapAdd(m, CborText("alg"), CborInt(kES256));
    MapAdd(m, CborText("sig"), CborBytes(SignWith(leaf_key.get(), kES256, signed_data)));
    MapAdd(m, CborText("x5c"), x5c);
    return m;
  }
  if (o.format == "fido-u2f") {
    fmt = "fido-u2f";
    // U2F knows only P-256 keys.
    if (c.alg() != kES256) Fail("fido-u2f needs an ES256 credential");
    const TestCA& ca = CA();
    PkeyPtr att_key = GenerateKey(kES256);
    CertSpec s{.subject_key = att_key.get(),
               .issuer_key = ca.key.get(),
               .issuer = ca.cert.get(),
               .subject = {"US", "Tarnhold Test", "Authenticator Attestation", "Soft U2F Token"}};
    X509Ptr cert = MakeCert(s);
    // The U2F format signs a zero byte, both hashes, the id and the raw EC point rather than the
    // COSE key. With a 32-byte id that is 1 + 32 + 32 + 32 + 65 = 162 bytes. The flags and the
    // counter are not covered.
    const std::string verification_data =
        std::string(1, '\0') + rp_id_hash + cdh + c.id() + EcPoint(CredentialAccess::Key(c));
    cbor_item_t* x5c = cbor_new_definite_array(1);
    Check(cbor_array_push(x5c, cbor_move(CborBytes(CertDER(cert.get())))), "x5c");
    cbor_item_t* m = cbor_new_definite_map(2);
    MapAdd(m, CborText("sig"), CborBytes(SignWith(att_key.get(), kES256, verification_data)));
    MapAdd(m, CborText("x5c"), x5c);
    return m;
  }
  Fail("unknown attestation format " + o.format);
}

// Leaves the JSON object open: the caller adds "response", and WriteCredentialTail closes it.
void WriteCredentialHead(util::JSONWriter& w, const Credential& c) {
  w.BeginObject();
  w.Key("id");
  w.String(util::Base64URLEncode(c.id()));
  w.Key("rawId");
  w.String(util::Base64URLEncode(c.id()));
  w.Key("type");
  w.String("public-key");
}

void WriteCredentialTail(util::JSONWriter& w, const std::string& attachment) {
  if (!attachment.empty()) {
    w.Key("authenticatorAttachment");
    w.String(attachment);
  }
  w.Key("clientExtensionResults");
  w.BeginObject();
  w.EndObject();
  // Closes the object that WriteCredentialHead opened; the call before it closed the empty
  // extension results.
  w.EndObject();
}

}  // namespace

// ---- Credential ----

Credential Credential::Make(std::int64_t alg) {
  PkeyPtr key = GenerateKey(alg);
  Credential c;
  c.alg_ = alg;
  c.id_ = Random(32);
  c.cose_key_ = CoseKey(key.get(), alg);
  // Ownership passes to the shared pointer, so copies of the credential share one key. CoseKey has
  // to run before this, because release empties key.
  c.key_ = std::shared_ptr<void>(key.release(),
                                 [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return c;
}

// Gives the key as a DER SubjectPublicKeyInfo, an encoding distinct from the COSE form that goes
// into authenticator data.
std::string Credential::public_key_der() const {
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(CredentialAccess::Key(*this), &buf);
  Check(n > 0, "public key DER");
  std::string out(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  return out;
}

std::string Credential::Sign(std::string_view data) const {
  return SignWith(CredentialAccess::Key(*this), alg_, data);
}

// The copy shares the same key and the original keeps its id, which gives two credentials that
// differ in id alone.
Credential Credential::WithId(std::string id) const {
  Credential c = *this;
  c.id_ = std::move(id);
  return c;
}

// Writes the key unencrypted. The PEM carries neither the credential id nor the COSE algorithm, so
// both must be kept alongside it for FromPrivateKeyPEM.
std::string Credential::private_key_pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  Check(bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), CredentialAccess::Key(*this), nullptr,
                                                   nullptr, 0, nullptr, nullptr) == 1,
        "write private key PEM");
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied into the result before bio is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Credential Credential::FromPrivateKeyPEM(std::int64_t alg, std::string id, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  Check(bio != nullptr, "BIO_new_mem_buf");
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "read private key PEM");
  const char* want = nullptr;
  switch (alg) {
    case kES256:
    case kES384:
    case kES512:
      want = "EC";
      break;
    case kEdDSA:
      want = "ED25519";
      break;
    default:
      InfoFor(alg);  // rejects unknown algorithms
      want = "RSA";
  }
  // Zero means the size is not compared, so an RSA key of any length is accepted.
  const int ec_bits = alg == kES256 ? 256 : alg == kES384 ? 384 : alg == kES512 ? 521 : 0;
  // All the EC keys share one type name, so the size is compared too: a P-384 key offered for
  // kES256 has 384 bits instead of 256 and is refused.
  if (EVP_PKEY_is_a(key.get(), want) != 1 ||
      (ec_bits != 0 && EVP_PKEY_get_bits(key.get()) != ec_bits)) {
    Fail("key in PEM does not suit algorithm " + std::to_string(alg));
  }
  Credential c;
  c.alg_ = alg;
  c.id_ = std::move(id);
  c.cose_key_ = CoseKey(key.get(), alg);
  c.key_ = std::shared_ptr<void>(key.release(),
                                 [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return c;
}

const std::string& TestCACertificateDER() { return CA().der; }

// ---- registration ----

Registration MakeRegistration(const Credential& c, const RegistrationOptions& o) {
  Registration r;
  // A non-empty override replaces the client data whole, so type, challenge and both origins are
  // then ignored. The hash and the signature still cover the override's bytes.
  r.client_data_json =
      !o.client_data_json_override.empty()
          ? o.client_data_json_override
          : ClientDataJSON(o.type, o.challenge_b64url, o.origin, o.cross_origin, o.top_origin);
  const std::string cdh = Sha256(r.client_data_json);
  const std::string rp_id_hash = RpIdHash(o.rp_id, o.rp_id_hash_override);
  // U2F authenticators have no AAGUID, so zeros replace whatever the options hold.
  const std::string aaguid = o.format == "fido-u2f" ? std::string(16, '\0') : o.aaguid;
  const std::string attested = AttestedCredentialData(c, aaguid);
  r.authenticator_data =
      AuthData(rp_id_hash, o.flags, o.sign_count, o.attested_credential_data ? &attested : nullptr);

  std::string fmt;
  // Has to run before the "fmt" entry is written, since it sets fmt: "packed-self" and
  // "packed-x5c" both become "packed".
  cbor_item_t* stmt = AttestationStatement(c, o, rp_id_hash, r.authenticator_data, cdh, fmt);
  cbor_item_t* obj = cbor_new_definite_map(3);
  // Keys of 3, 7 and 8 characters, shortest first, keep the map in canonical CBOR order.
  MapAdd(obj, CborText("fmt"), CborText(fmt));
  MapAdd(obj, CborText("attStmt"), stmt);
  MapAdd(obj, CborText("authData"), CborBytes(r.authenticator_data));
  r.attestation_object = CborTake(obj);

  util::JSONWriter w;
  WriteCredentialHead(w, c);
  w.Key("response");
  w.BeginObject();
  w.Key("clientDataJSON");
  w.String(util::Base64URLEncode(r.client_data_json));
  w.Key("attestationObject");
  w.String(util::Base64URLEncode(r.attestation_object));
  // An empty list leaves the key out instead of writing an empty array.
  if (!o.transports.empty()) {
    w.Key("transports");
    w.BeginArray();
    for (const auto& t : o.transports) w.String(t);
    w.EndArray();
  }
  w.EndObject();
  WriteCredentialTail(w, o.attachment);
  r.json = w.Take();
  return r;
}

std::string RegistrationResponseJSON(const Credential& c, const RegistrationOptions& o) {
  return MakeRegistration(c, o).json;
}

// ---- assertion ----

Assertion MakeAssertion(const Credential& c, const AssertionOptions& o) {
  Assertion a;
  a.client_data_json =
      !o.client_data_json_override.empty()
          ? o.client_data_json_override
          : ClientDataJSON(o.type, o.challenge_b64url, o.origin, o.cross_origin, o.top_origin);
  // An assertion normally carries no attested data; this is appended, with a zero AAGUID, only
  // when at_in_assertion asks for it.
  const std::string attested = AttestedCredentialData(c, std::string(16, '\0'));
  a.authenticator_data = AuthData(RpIdHash(o.rp_id, o.rp_id_hash_override), o.flags, o.sign_count,
                                  o.flags.at_in_assertion ? &attested : nullptr);
  // The client data enters as its hash, but the authenticator data as raw bytes.
  a.signature = c.Sign(a.authenticator_data + Sha256(a.client_data_json));
  // Done after signing, so the length stays right and only verification fails. In a DER EC
  // signature the last byte belongs to the integer s, so the structure still parses.
  if (o.flip_signature_bit) a.signature.back() ^= 0x01;

  util::JSONWriter w;
  WriteCredentialHead(w, c);
  w.Key("response");
  w.BeginObject();
  w.Key("clientDataJSON");
  w.String(util::Base64URLEncode(a.client_data_json));
  w.Key("authenticatorData");
  w.String(util::Base64URLEncode(a.authenticator_data));
  w.Key("signature");
  w.String(util::Base64URLEncode(a.signature));
  // An empty handle is left out of the JSON rather than sent as an empty string.
  if (!o.user_handle.empty()) {
    w.Key("userHandle");
    w.String(util::Base64URLEncode(o.user_handle));
  }
  w.EndObject();
  WriteCredentialTail(w, o.attachment);
  a.json = w.Take();
  return a;
}

std::string AssertionResponseJSON(const Credential& c, const AssertionOptions& o) {
  return MakeAssertion(c, o).json;
}

}  // namespace softauthn
