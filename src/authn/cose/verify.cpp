// Signature verification for the COSE algorithms.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <memory>

#include "authn/cose/cose.hpp"

namespace authn::cose {
namespace {

struct MDCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The NID of an EC key's named curve, or NID_undef.
int CurveNID(EVP_PKEY* key) {
  // A group name that does not fit in this buffer makes the call below fail, and the key then
  // counts as having no known curve.
  char name[64];
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return NID_undef;
  // The provider may report either spelling of a curve. The short name "prime256v1" resolves here,
  // while "P-256" is unknown to this table and resolves in the NIST lookup below; both end as
  // NID_X9_62_prime256v1.
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid;
}

// Ties each algorithm to one kind of key, and each ECDSA algorithm to one curve as well: ES256
// with a P-384 key is refused, although OpenSSL itself could check such a signature.
util::Result<void> CheckKeyType(EVP_PKEY* key, std::int64_t alg) {
  const int id = EVP_PKEY_get_base_id(key);
  int want_curve = NID_undef;
  switch (alg) {
    case ES256:
      want_curve = NID_X9_62_prime256v1;
      break;
    case ES384:
      want_curve = NID_secp384r1;
      break;
    case ES512:
      want_curve = NID_secp521r1;
      break;
    case EdDSA:
      if (id != EVP_PKEY_ED25519) return util::Fail("key is not ed25519");
      return {};
    case RS256:
    case RS384:
    case RS512:
    case RS1:
      if (id != EVP_PKEY_RSA) return util::Fail("key is not rsa");
      return {};
    case PS256:
    case PS384:
    case PS512:
      // Keys marked as PSS-only are accepted here but not in the group above, because they cannot
      // be used with PKCS #1 v1.5 padding.
      if (id != EVP_PKEY_RSA && id != EVP_PKEY_RSA_PSS) return util::Fail("key is not rsa");
      return {};
    default:
      return util::Fail("unsupported algorithm " + std::to_string(alg));
  }
  // Only the three ECDSA cases get this far, each with want_curve set, so an unresolved curve
  // (NID_undef) can never compare equal.
  if (id != EVP_PKEY_EC) return util::Fail("key is not ec");
  if (CurveNID(key) != want_curve) return util::Fail("key curve does not match alg");
  return {};
}

}  // namespace

// A new algorithm has to be added here, in CheckKeyType and in DigestFor; the three switches are
// not derived from each other.
bool IsKnownAlg(std::int64_t alg) {
  switch (alg) {
    case ES256:
    case EdDSA:
    case ES384:
    case ES512:
    case PS256:
    case PS384:
    case PS512:
    case RS256:
    case RS384:
    case RS512:
    case RS1:
      return true;
    default:
      return false;
  }
}

namespace {

// The digests are fetched from the provider once for the process: OpenSSL 3
// otherwise looks a legacy EVP_sha256() up again at every verification.
// Fetched methods are kept until exit on purpose.
const EVP_MD* Fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  // A failed fetch leaves its reason in the thread's error queue, where a later OpenSSL caller
  // could mistake it for its own.
  ERR_clear_error();
  return md;
}

}  // namespace

const EVP_MD* DigestFor(std::int64_t alg) {
  // The first call fetches all four digests, whatever alg is. Initialisation of function-level
  // statics is thread-safe, so event loops may race to be first.
  static const EVP_MD* const sha256 = Fetched("SHA2-256");
  static const EVP_MD* const sha384 = Fetched("SHA2-384");
  static const EVP_MD* const sha512 = Fetched("SHA2-512");
  static const EVP_MD* const sha1 = Fetched("SHA1");
  switch (alg) {
    case ES256:
    case PS256:
    case RS256:
      return sha256;
    case ES384:
    case PS384:
    case RS384:
      return sha384;
    case ES512:
    case PS512:
    case RS512:
      return sha512;
    case RS1:
      return sha1;
    // EdDSA and unknown algorithms both end here, so a null result alone does not tell a caller
    // that alg is unsupported.
    default:
      return nullptr;
  }
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Failure gives an empty string, which no real digest can be: SHA-256, for example, always
  // yields 32 bytes.
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string SHA256(std::string_view data) { return Digest(DigestFor(ES256), data); }

util::Result<void> VerifyWithPKey(EVP_PKEY* key, std::int64_t alg, std::string_view data,
                                  std::string_view sig) {
  if (key == nullptr) return util::Fail("verify signature: no key");
  // This has to come before the digest lookup, since it is what turns away unknown algorithms;
  // DigestFor would answer them with the same null as Ed25519.
  if (auto r = CheckKeyType(key, alg); !r)
    return std::unexpected(r.error().Wrap("verify signature"));
  const EVP_MD* md = DigestFor(alg);  // nullptr for Ed25519, which hashes internally
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1;
  if (ok && (alg == PS256 || alg == PS384 || alg == PS512)) {
    // Padding goes first because the MGF1 digest and salt length are accepted only in PSS mode.
    // The salt must be as long as the digest: 32 bytes for PS256, 64 for PS512.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  } else if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return util::Fail("verify signature: cannot set up verification");
  }
  // The one-shot call is required for Ed25519, which has no update/final form in OpenSSL. ECDSA
  // signatures are expected in DER form. The result may be 0 or negative on failure, so only 1
  // counts as success.
  const int rc =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ERR_clear_error();
  if (rc != 1) return util::Fail("verify signature: bad signature");
  return {};
}

util::Result<void> Verify(const PublicKey& key, std::string_view data, std::string_view sig) {
  return VerifyWithPKey(key.pkey(), key.alg(), data, sig);
}

}  // namespace authn::cose
