// "apple": Apple anonymous attestation; the leaf certificate is made for this
// one credential and carries the nonce of this registration.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "authn/attest/extensions.hpp"
#include "authn/attest/formats.hpp"
#include "authn/attest/x509.hpp"
#include "authn/cose/cbor.hpp"

namespace authn::attest {

// Proof of the registration rests on two comparisons rather than on a signature inside the
// statement: the leaf's nonce must equal SHA-256 of SignedData, and the leaf's key must equal the
// credential key. The nonce alone would not tie the certificate to this key.
util::Result<Statement> VerifyApple(const StatementInput& in) {
  auto x5c = cose::Find(in.stmt, "x5c");
  if (!x5c) return std::unexpected(x5c.error());
  if (*x5c == nullptr) return util::Fail("x5c missing");
  auto certs = ParseX5C(*x5c);
  if (!certs) return std::unexpected(certs.error());
  X509* leaf = certs->front().get();

  auto ext = FindExtension(leaf, kOIDAppleNonce);
  if (!ext) return std::unexpected(ext.error());
  if (!*ext) return util::Fail("nonce extension missing");
  auto nonce = ParseAppleNonce((*ext)->value);
  if (!nonce) return std::unexpected(nonce.error());
  if (*nonce != cose::SHA256(SignedData(in))) return util::Fail("nonce does not match");

  EVP_PKEY* leaf_key = X509_get0_pubkey(leaf);
  // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative value when they cannot
  // be compared, so nothing but 1 may pass.
  if (leaf_key == nullptr || EVP_PKEY_eq(leaf_key, in.credential.pkey()) != 1) {
    return util::Fail("certificate key does not match the credential key");
  }
  if (auto r = CheckChain(*certs, in.now); !r) return std::unexpected(r.error());
  return Statement{kTypeAnonCA, {}};
}

}  // namespace authn::attest
