// "packed": full attestation with an x5c chain, or self attestation with the
// credential key.
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cctype>

#include "authn/attest/formats.hpp"
#include "authn/attest/x509.hpp"
#include "authn/cose/cbor.hpp"

namespace authn::attest {
namespace {

// Exactly one entry with this NID, and it is not empty.
util::Result<std::string> OneSubjectEntry(X509* cert, int nid, const char* name) {
  auto values = SubjectEntries(cert, nid);
  if (values.size() != 1 || values[0].empty()) {
    return util::Fail(std::string("subject ") + name + " missing or repeated");
  }
  return values[0];
}

// Requirements on the attestation certificate of a packed statement.
util::Result<void> CheckPackedCert(X509* cert, std::string_view aaguid) {
  if (!IsVersion3(cert)) return util::Fail("certificate is not version 3");
  auto c = OneSubjectEntry(cert, NID_countryName, "C");
  if (!c) return std::unexpected(c.error());
  // An ISO 3166 alpha-2 code.
  if (c->size() != 2 || !std::isalpha(static_cast<unsigned char>((*c)[0])) ||
      !std::isalpha(static_cast<unsigned char>((*c)[1]))) {
    return util::Fail("subject C is not a country code");
  }
  if (auto o = OneSubjectEntry(cert, NID_organizationName, "O"); !o) {
    return std::unexpected(o.error());
  }
  auto ou = OneSubjectEntry(cert, NID_organizationalUnitName, "OU");
  if (!ou) return std::unexpected(ou.error());
  if (*ou != "Authenticator Attestation") {
    return util::Fail("subject OU is not \"Authenticator Attestation\"");
  }
  if (auto cn = OneSubjectEntry(cert, NID_commonName, "CN"); !cn) {
    return std::unexpected(cn.error());
  }
  if (auto r = CheckAAGUIDExtension(cert, aaguid); !r) return r;
  return CheckNotCA(cert);
}

}  // namespace

util::Result<Statement> VerifyPacked(const StatementInput& in) {
  auto alg = RequireInt(in.stmt, "alg");
  if (!alg) return std::unexpected(alg.error());
  auto sig = RequireBytes(in.stmt, "sig");
  if (!sig) return std::unexpected(sig.error());
  auto ecdaa = cose::Find(in.stmt, "ecdaaKeyId");
  if (!ecdaa) return std::unexpected(ecdaa.error());
  if (*ecdaa != nullptr) return util::Fail("ecdaa is not supported");
  auto x5c = cose::Find(in.stmt, "x5c");
  if (!x5c) return std::unexpected(x5c.error());
  const std::string signed_data = SignedData(in);

  if (*x5c == nullptr) {
    // Self attestation: the credential key signs its own registration.
    if (*alg != in.credential.alg()) return util::Fail("alg does not match the credential key");
    if (auto r = cose::Verify(in.credential, signed_data, *sig); !r) {
      return std::unexpected(r.error());
    }
    return Statement{kTypeSelf, {}};
  }

  auto certs = ParseX5C(*x5c);
  if (!certs) return std::unexpected(certs.error());
  X509* leaf = certs->front().get();
  if (auto r = cose::VerifyWithPKey(X509_get0_pubkey(leaf), *alg, signed_data, *sig); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = CheckPackedCert(leaf, in.auth_data.attested->aaguid); !r) {
    return std::unexpected(r.error().Wrap("attestation certificate"));
  }
  if (auto r = CheckChain(*certs, in.now); !r) return std::unexpected(r.error());
  // Basic or AttCA cannot be told apart without metadata; basic is the claim.
  return Statement{kTypeBasic, {}};
}

}  // namespace authn::attest
