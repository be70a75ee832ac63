// "android-key": Android Keystore hardware attestation.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "authn/attest/extensions.hpp"
#include "authn/attest/formats.hpp"
#include "authn/attest/x509.hpp"
#include "authn/cose/cbor.hpp"

namespace authn::attest {
namespace {

// The key was generated inside the keystore and may only sign. These are read
// from the TEE-enforced list alone: the software-enforced list is what the
// Android OS claims, and a compromised OS could claim anything there.
util::Result<void> CheckAuthorizations(const KeyDescription& kd) {
  // A claim in either list is enough to refuse, so here the software-enforced list can only make
  // the check stricter.
  if (kd.software_enforced.all_applications || kd.tee_enforced.all_applications) {
    return util::Fail("key is usable by all applications");
  }
  if (kd.tee_enforced.origin != kKMOriginGenerated) {
    return util::Fail("key origin is not generated (tee enforced)");
  }
  // Compares the whole list, so an empty one fails, and so does one that holds sign plus a second
  // purpose.
  if (kd.tee_enforced.purpose != std::vector<std::int64_t>{kKMPurposeSign}) {
    return util::Fail("key purpose is not sign (tee enforced)");
  }
  return {};
}

}  // namespace

// Checks run in order and the first failure is returned: signature, key match, key description,
// then the certificate chain.
util::Result<Statement> VerifyAndroidKey(const StatementInput& in) {
  auto alg = RequireInt(in.stmt, "alg");
  if (!alg) return std::unexpected(alg.error());
  auto sig = RequireBytes(in.stmt, "sig");
  if (!sig) return std::unexpected(sig.error());
  auto x5c = cose::Find(in.stmt, "x5c");
  if (!x5c) return std::unexpected(x5c.error());
  // An absent x5c arrives as a null pointer rather than an error, so it needs its own test before
  // the dereference below.
  if (*x5c == nullptr) return util::Fail("x5c missing");
  auto certs = ParseX5C(*x5c);
  if (!certs) return std::unexpected(certs.error());
  // Both leaf and leaf_key are borrowed from certs: they must not be freed here or used after
  // certs is gone.
  X509* leaf = certs->front().get();
  EVP_PKEY* leaf_key = X509_get0_pubkey(leaf);
  if (auto r = cose::VerifyWithPKey(leaf_key, *alg, SignedData(in), *sig); !r) {
    return std::unexpected(r.error());
  }
  // EVP_PKEY_eq returns 1 only for equal keys; 0 and the negative results, such as differing key
  // types, are all refused.
  if (leaf_key == nullptr || EVP_PKEY_eq(leaf_key, in.credential.pkey()) != 1) {
    return util::Fail("certificate key does not match the credential key");
  }
  auto ext = FindExtension(leaf, kOIDAndroidKeyDescription);
  if (!ext) return std::unexpected(ext.error());
  if (!*ext) return util::Fail("key description extension missing");
  auto kd = ParseKeyDescription((*ext)->value);
  if (!kd) return std::unexpected(kd.error());
  // Ties the attestation to this request: a key description made for another challenge carries a
  // different hash and is refused.
  if (kd->attestation_challenge != in.client_data_hash) {
    return util::Fail("attestation challenge does not match the client data hash");
  }
  if (auto r = CheckAuthorizations(*kd); !r) return std::unexpected(r.error());
  if (auto r = CheckChain(*certs, in.now); !r) return std::unexpected(r.error());
  return Statement{kTypeBasic, {}};
}

}  // namespace authn::attest
