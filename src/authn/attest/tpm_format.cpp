// "tpm": a TPM certifies the credential key (certInfo over pubArea) and an
// attestation identity key (AIK) certificate vouches for the TPM.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "authn/attest/formats.hpp"
#include "authn/attest/tpm.hpp"
#include "authn/attest/x509.hpp"
#include "authn/cose/cbor.hpp"

namespace authn::attest {
namespace {

constexpr const char* kOIDTPMManufacturer = "2.23.133.2.1";
constexpr const char* kOIDTPMModel = "2.23.133.2.2";
constexpr const char* kOIDTPMVersion = "2.23.133.2.3";
constexpr const char* kOIDAIKCertificate = "2.23.133.8.3";  // tcg-kp-AIKCertificate

// Null stands for a hash that is not accepted; VerifyTPM tests for it before hashing pubArea.
const EVP_MD* NameDigest(std::uint16_t alg) {
  switch (alg) {
    case tpm::kAlgSHA1:
      return EVP_sha1();
    case tpm::kAlgSHA256:
      return EVP_sha256();
    case tpm::kAlgSHA384:
      return EVP_sha384();
    case tpm::kAlgSHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// Two encodings of one number may differ in leading zeros, so both sides of a comparison are
// trimmed: 00 00 1F and 1F both become 1F. The result is a view into the caller's bytes.
std::string_view TrimZeros(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  return s;
}

// pubArea's parameters and unique field describe the credential key.
util::Result<void> CheckPubArea(const tpm::Public& pub, const cose::PublicKey& key) {
  if (key.kty() == cose::kRSA) {
    if (pub.type != tpm::kAlgRSA) return util::Fail("pubArea key type does not match");
    if (TrimZeros(pub.rsa_n) != TrimZeros(key.n())) {
      return util::Fail("pubArea modulus does not match");
    }
    // A TPM writes 0 for the default exponent, while a COSE key spells it out: bytes 01 00 01 fold
    // to 65537, and the two then agree.
    const std::uint64_t exponent = pub.rsa_exponent == 0 ? 65537 : pub.rsa_exponent;
    std::uint64_t key_exponent = 0;
    for (char c : key.e()) key_exponent = (key_exponent << 8) | static_cast<std::uint8_t>(c);
    // The length limit keeps the comparison exact. The TPM field has 32 bits, and beyond eight
    // bytes the fold above would drop the leading ones and could end on a matching value.
    if (key.e().size() > 4 || exponent != key_exponent) {
      return util::Fail("pubArea exponent does not match");
    }
    // The size is worked out from the credential's modulus: 256 bytes without leading zeros
    // require rsa_key_bits to be 2048.
    if (pub.rsa_key_bits != 8 * TrimZeros(key.n()).size()) {
      return util::Fail("pubArea key size does not match");
    }
    return {};
  }
  if (key.kty() == cose::kEC2) {
    if (pub.type != tpm::kAlgECC) return util::Fail("pubArea key type does not match");
    // TPM and COSE number the curves differently, so the TPM id is translated before the
    // comparison. An unknown id becomes 0, a number that COSE gives to no curve.
    const int crv = pub.ecc_curve == tpm::kCurveP256   ? cose::kP256
                    : pub.ecc_curve == tpm::kCurveP384 ? cose::kP384
                    : pub.ecc_curve == tpm::kCurveP521 ? cose::kP521
                                                       : 0;
    if (crv != key.crv()) return util::Fail("pubArea curve does not match");
    if (TrimZeros(pub.ecc_x) != TrimZeros(key.x()) || TrimZeros(pub.ecc_y) != TrimZeros(key.y())) {
      return util::Fail("pubArea point does not match");
    }
    return {};
  }
  return util::Fail("credential key type cannot be held by a tpm");
}

// GENERAL_NAMES_free releases the list together with its entries, so pointers taken from it must
// not outlive the unique_ptr.
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct EKUFree {
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};

bool HasOID(const ASN1_OBJECT* obj, const char* oid) {
  char text[80];
  // The last argument asks for dotted digits even when OpenSSL has a name for the object. The
  // return value is the length of the full text, which can exceed the buffer, so it is tested
  // before a view of n characters is made.
  const int n = OBJ_obj2txt(text, sizeof text, obj, 1);
  return n > 0 && static_cast<std::size_t>(n) < sizeof text && std::string_view(text, n) == oid;
}

// The subject alternative name holds a directory name with the TPM
// manufacturer, model and version, in one multi-valued RDN or in three.
util::Result<void> CheckTPMSAN(X509* cert) {
  // FindExtension comes first because it reports a repeated extension and gives the critical flag;
  // the typed decoding below then supplies the names.
  auto ext = FindExtension(cert, "2.5.29.17");
  if (!ext) return std::unexpected(ext.error());
  if (!*ext) return util::Fail("subject alternative name missing");
  // The subject is empty, so the SAN carries the identity and is critical.
  if (!(*ext)->critical) return util::Fail("subject alternative name not critical");
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return util::Fail("subject alternative name unreadable");
  // The flags gather over all directory names and entries, so the three attributes may come in any
  // order.
  bool manufacturer = false, model = false, version = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    // d is a union, and directoryName may be read only when the type says so.
    if (gn->type != GEN_DIRNAME) continue;
    X509_NAME* dn = gn->d.directoryName;
    // OpenSSL counts a name's entries straight through its RDNs, so one RDN with three values and
    // three RDNs with one value each are walked alike.
    for (int j = 0; j < X509_NAME_entry_count(dn); ++j) {
      X509_NAME_ENTRY* entry = X509_NAME_get_entry(dn, j);
      const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
      // An attribute with an empty value does not count as present.
      if (ASN1_STRING_length(X509_NAME_ENTRY_get_data(entry)) <= 0) continue;
      manufacturer |= HasOID(obj, kOIDTPMManufacturer);
      model |= HasOID(obj, kOIDTPMModel);
      version |= HasOID(obj, kOIDTPMVersion);
    }
  }
  if (!manufacturer || !model || !version) {
    return util::Fail("subject alternative name lacks tpm manufacturer, model or version");
  }
  return {};
}

util::Result<void> CheckAIKUsage(X509* cert) {
  std::unique_ptr<EXTENDED_KEY_USAGE, EKUFree> eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
  // One matching purpose is enough, and others may stand beside it. A null result, as for an
  // absent or undecodable extension, falls through to the failure.
  if (eku) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
      if (HasOID(sk_ASN1_OBJECT_value(eku.get(), i), kOIDAIKCertificate)) return {};
    }
  }
  return util::Fail("extended key usage lacks the aik certificate purpose");
}

// Requirements on the AIK certificate.
util::Result<void> CheckAIKCert(X509* cert, std::string_view aaguid) {
  if (!IsVersion3(cert)) return util::Fail("certificate is not version 3");
  if (X509_NAME_entry_count(X509_get_subject_name(cert)) != 0) {
    return util::Fail("subject is not empty");
  }
  if (auto r = CheckTPMSAN(cert); !r) return r;
  if (auto r = CheckAIKUsage(cert); !r) return r;
  if (auto r = CheckNotCA(cert); !r) return r;
  return CheckAAGUIDExtension(cert, aaguid);
}

}  // namespace

// The checks form links: pubArea describes the credential key, the name in certInfo is a hash of
// pubArea, extraData is a hash of this registration's data, and the AIK's signature covers
// certInfo. Without any one of them, the rest could be about another key or another ceremony.
util::Result<Statement> VerifyTPM(const StatementInput& in) {
  auto ver = cose::Find(in.stmt, "ver");
  if (!ver) return std::unexpected(ver.error());
  if (cose::GetText(*ver) != "2.0") return util::Fail("ver is not \"2.0\"");
  auto alg = RequireInt(in.stmt, "alg");
  if (!alg) return std::unexpected(alg.error());
  auto sig = RequireBytes(in.stmt, "sig");
  if (!sig) return std::unexpected(sig.error());
  auto cert_info_raw = RequireBytes(in.stmt, "certInfo");
  if (!cert_info_raw) return std::unexpected(cert_info_raw.error());
  auto pub_area_raw = RequireBytes(in.stmt, "pubArea");
  if (!pub_area_raw) return std::unexpected(pub_area_raw.error());
  auto ecdaa = cose::Find(in.stmt, "ecdaaKeyId");
  if (!ecdaa) return std::unexpected(ecdaa.error());
  // Find gives a null pointer for an absent member, so this refuses a statement that carries
  // ecdaaKeyId at all.
  if (*ecdaa != nullptr) return util::Fail("ecdaa is not supported");
  auto x5c = cose::Find(in.stmt, "x5c");
  if (!x5c) return std::unexpected(x5c.error());
  if (*x5c == nullptr) return util::Fail("x5c missing");

  auto pub = tpm::ParsePublic(*pub_area_raw);
  if (!pub) return std::unexpected(pub.error());
  if (auto r = CheckPubArea(*pub, in.credential); !r) return std::unexpected(r.error());

  auto info = tpm::ParseAttest(*cert_info_raw);
  if (!info) return std::unexpected(info.error());
  // A TPM starts the structures it builds itself with this value, which sets them apart from
  // outside data it was asked to sign.
  if (info->magic != tpm::kGeneratedValue) return util::Fail("certInfo: bad magic");
  // extraData is hashed with the digest of the signature algorithm, whereas the name below uses
  // the one that pubArea itself states.
  const EVP_MD* extra_md = cose::DigestFor(*alg);
  if (extra_md == nullptr) return util::Fail("unsupported alg " + std::to_string(*alg));
  if (info->extra_data != cose::Digest(extra_md, SignedData(in))) {
    return util::Fail("certInfo: extraData does not match");
  }
  const EVP_MD* name_md = NameDigest(pub->name_alg);
  if (name_md == nullptr) return util::Fail("pubArea: unsupported name algorithm");
  // A TPM name is the algorithm id in two big-endian bytes, then the digest of the public area.
  // For SHA-256 that is 00 0B and 32 bytes, 34 in all. The raw bytes are hashed, as the parsed
  // struct leaves out some fields.
  std::string name;
  name += static_cast<char>(pub->name_alg >> 8);
  name += static_cast<char>(pub->name_alg & 0xff);
  name += cose::Digest(name_md, *pub_area_raw);
  if (info->name != name) return util::Fail("certInfo: name does not match pubArea");

  auto certs = ParseX5C(*x5c);
  if (!certs) return std::unexpected(certs.error());
  X509* aik = certs->front().get();
  // The signature is checked over certInfo as received. Until it passes, the matches above only
  // show that the statement agrees with itself.
  if (auto r = cose::VerifyWithPKey(X509_get0_pubkey(aik), *alg, *cert_info_raw, *sig); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = CheckAIKCert(aik, in.auth_data.attested->aaguid); !r) {
    return std::unexpected(r.error().Wrap("aik certificate"));
  }
  if (auto r = CheckChain(*certs, in.now); !r) return std::unexpected(r.error());
  return Statement{kTypeAttCA, {}};
}

}  // namespace authn::attest
