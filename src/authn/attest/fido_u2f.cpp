// "fido-u2f": a U2F registration signature by a single P-256 certificate.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "authn/attest/formats.hpp"
#include "authn/attest/x509.hpp"
#include "authn/cose/cbor.hpp"

namespace authn::attest {

// Checks the older U2F message layout instead of SignedData, so the signed bytes are assembled
// here from separate fields. Both the certificate key and the credential key must be on P-256.
util::Result<Statement> VerifyFidoU2F(const StatementInput& in) {
  auto sig = RequireBytes(in.stmt, "sig");
  if (!sig) return std::unexpected(sig.error());
  auto x5c = cose::Find(in.stmt, "x5c");
  if (!x5c) return std::unexpected(x5c.error());
  if (*x5c == nullptr) return util::Fail("x5c missing");
  if (cose::ArraySize(*x5c) != 1) return util::Fail("x5c must hold exactly one certificate");
  auto certs = ParseX5C(*x5c);
  if (!certs) return std::unexpected(certs.error());
  X509* cert = certs->front().get();

  EVP_PKEY* cert_key = X509_get0_pubkey(cert);
  char group[64];
  std::size_t group_len = 0;
  // The tests run left to right: a null key stops the chain before OpenSSL is asked for its type,
  // and `group` is read only after the name was written to it.
  if (cert_key == nullptr || EVP_PKEY_get_base_id(cert_key) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(cert_key, group, sizeof group, &group_len) != 1 ||
      OBJ_sn2nid(group) != NID_X9_62_prime256v1) {
    return util::Fail("certificate key is not ec p-256");
  }
  if (in.credential.kty() != cose::kEC2 || in.credential.crv() != cose::kP256) {
    return util::Fail("credential key is not ec p-256");
  }
  // The message is a zero byte, both hashes, the credential id and the uncompressed point 04 || x
  // || y. A 64-byte id and 32-byte coordinates make 1 + 32 + 32 + 64 + 65 = 194 bytes.
  std::string data(1, '\0');
  data += in.auth_data.rp_id_hash;
  data += in.client_data_hash;
  data += in.auth_data.attested->credential_id;
  data += '\x04';
  data += in.credential.x();
  data += in.credential.y();
  if (auto r = cose::VerifyWithPKey(cert_key, cose::ES256, data, *sig); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = CheckChain(*certs, in.now); !r) return std::unexpected(r.error());
  return Statement{kTypeBasic, {}};
}

}  // namespace authn::attest
