// COSE public keys (RFC 9052/9053) as WebAuthn credentials carry them, and the
// signature algorithms the gateway accepts for credentials and attestation.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace authn::cose {

enum Alg : std::int64_t {
  ES256 = -7,
  EdDSA = -8,
  ES384 = -35,
  ES512 = -36,
  PS256 = -37,
  PS384 = -38,
  PS512 = -39,
  RS256 = -257,
  RS384 = -258,
  RS512 = -259,
  RS1 = -65535,  // only inside some TPM attestation statements
};

enum Kty : int { kOKP = 1, kEC2 = 2, kRSA = 3 };
enum Crv : int { kP256 = 1, kP384 = 2, kP521 = 3, kEd25519 = 6 };

class PublicKey {
 public:
  std::int64_t alg() const { return alg_; }
  int kty() const { return kty_; }
  int crv() const { return crv_; }  // 0 for RSA
  EVP_PKEY* pkey() const { return pkey_.get(); }

  // The components as the COSE key encodes them: EC2 x and y (fixed width),
  // OKP x, RSA n and e (big-endian). Attestation formats compare these.
  const std::string& x() const { return x_; }
  const std::string& y() const { return y_; }
  const std::string& n() const { return n_; }
  const std::string& e() const { return e_; }

 private:
  friend util::Result<PublicKey> ParseKey(std::string_view cose_cbor);

  std::int64_t alg_ = 0;
  int kty_ = 0;
  int crv_ = 0;
  std::shared_ptr<EVP_PKEY> pkey_;
  std::string x_, y_, n_, e_;
};

// Exactly one CBOR map and nothing after it. kty, alg and crv must agree
// (ES256 with P-256, ES384 with P-384, ES512 with P-521, EdDSA with OKP
// Ed25519, RS*/PS* with RSA); EC points must lie on their curve; unknown
// algorithms are refused.
util::Result<PublicKey> ParseKey(std::string_view cose_cbor);

// ParseKey with the result kept for this thread, for keys that are decoded
// again and again (a credential's stored key at every sign-in).
util::Result<PublicKey> CachedKey(std::string_view cose_cbor);

// ECDSA (DER signature), RSA PKCS#1 v1.5, RSA-PSS (MGF1 with the same hash,
// salt as long as the hash) and Ed25519 over the raw message.
util::Result<void> Verify(const PublicKey& key, std::string_view data, std::string_view sig);

// The same for a key from elsewhere (an attestation certificate). The key's
// type, and for ECDSA its curve, must be the ones `alg` names.
util::Result<void> VerifyWithPKey(EVP_PKEY* key, std::int64_t alg, std::string_view data,
                                  std::string_view sig);

// The hash that `alg` signs with; nullptr for EdDSA and unknown algorithms.
const EVP_MD* DigestFor(std::int64_t alg);

// Known algorithm (one of Alg).
bool IsKnownAlg(std::int64_t alg);

// Hash of `data` with `md`; empty on failure.
std::string Digest(const EVP_MD* md, std::string_view data);
std::string SHA256(std::string_view data);

}  // namespace authn::cose
