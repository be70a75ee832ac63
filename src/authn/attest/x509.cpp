/*
 * Parses attestation certificates and answers the questions the statement verifiers ask of them.
 * ParseX5C, or ParseCert for each entry, turns untrusted DER into owned certificates, leaf first;
 * CheckChain then takes the whole list, while the other checks look at one certificate. Failures
 * come back as results, and OpenSSL's per-thread error queue is cleared on many failing paths so
 * that old entries do not confuse later calls. Raw pointers are borrowed from the Cert that owns
 * them.
 */
#include "authn/attest/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "authn/attest/extensions.hpp"
#include "authn/cose/cbor.hpp"

namespace authn::attest {
namespace {

// Bounds the work spent on one statement; real chains have one to four.
constexpr std::size_t kMaxChainLength = 8;

struct ObjFree {
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};

}  // namespace

void X509Free::operator()(X509* cert) const { X509_free(cert); }

util::Result<Cert> ParseCert(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past the bytes it used, which is what makes the test for trailing bytes below
  // possible.
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    ERR_clear_error();
    return util::Fail("certificate: malformed");
  }
  if (p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    return util::Fail("certificate: trailing bytes");
  }
  return cert;
}

util::Result<std::vector<Cert>> ParseX5C(const cbor_item_t* x5c) {
  if (!cose::IsArray(x5c)) return util::Fail("x5c is not an array");
  const std::size_t n = cose::ArraySize(x5c);
  if (n == 0) return util::Fail("x5c is empty");
  // Refused before any entry is parsed, so the length of the input cannot drive up the work.
  if (n > kMaxChainLength) return util::Fail("x5c too long");
  std::vector<Cert> certs;
  for (std::size_t i = 0; i < n; ++i) {
    auto der = cose::GetBytes(cose::ArrayAt(x5c, i));
    if (!der) return util::Fail("x5c entry is not a byte string");
    auto cert = ParseCert(*der);
    if (!cert) return std::unexpected(cert.error().Wrap("x5c"));
    certs.push_back(std::move(*cert));
  }
  return certs;
}

util::Result<void> CheckChain(const std::vector<Cert>& chain, util::Time now) {
  // An empty chain would pass the loop and succeed; ParseX5C and HeaderCerts refuse empty lists
  // before it comes to that.
  if (chain.size() > kMaxChainLength) return util::Fail("certificate chain too long");
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  for (std::size_t i = 0; i < chain.size(); ++i) {
    X509* cert = chain[i].get();
    // The result is negative when the certificate's time is before t, 0 when equal and positive
    // when after, with -2 for an error. As -2 is also below zero, it must be tested first. Both
    // ends of the period count as valid.
    const int nb = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), t);
    const int na = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), t);
    if (nb == -2 || na == -2) {
      ERR_clear_error();
      return util::Fail("certificate " + std::to_string(i) + ": bad validity time");
    }
    if (nb > 0) return util::Fail("certificate " + std::to_string(i) + ": not yet valid");
    if (na < 0) return util::Fail("certificate " + std::to_string(i) + ": expired");
    // The last certificate has no successor, so a chain of one is checked for its dates only.
    if (i + 1 == chain.size()) break;
    X509* issuer = chain[i + 1].get();
    if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(issuer)) != 0) {
      return util::Fail("certificate " + std::to_string(i) + ": issuer is not the next subject");
    }
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    // X509_verify gives 1 for a good signature, 0 for a bad one and a negative value on error, so
    // only 1 may pass. A key that cannot be read counts as a bad signature.
    const int ok = key != nullptr ? X509_verify(cert, key) : 0;
    ERR_clear_error();
    if (ok != 1) {
      return util::Fail("certificate " + std::to_string(i) + ": not signed by the next one");
    }
  }
  return {};
}

util::Result<std::optional<Extension>> FindExtension(X509* cert, const char* oid) {
  std::unique_ptr<ASN1_OBJECT, ObjFree> obj(OBJ_txt2obj(oid, 1));
  if (!obj) {
    ERR_clear_error();
    return util::Fail("bad oid");
  }
  // The search begins after the given index, so -1 covers the whole list.
  const int idx = X509_get_ext_by_OBJ(cert, obj.get(), -1);
  if (idx < 0) return std::nullopt;
  // Searching on from the first hit finds a duplicate, which is refused because readers could
  // disagree on which one counts.
  if (X509_get_ext_by_OBJ(cert, obj.get(), idx) >= 0) {
    return util::Fail(std::string("extension ") + oid + " repeated");
  }
  X509_EXTENSION* ext = X509_get_ext(cert, idx);
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  Extension out;
  out.critical = X509_EXTENSION_get_critical(ext) == 1;
  out.value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                   static_cast<std::size_t>(ASN1_STRING_length(data)));
  return out;
}

util::Result<void> CheckAAGUIDExtension(X509* cert, std::string_view aaguid) {
  auto ext = FindExtension(cert, kOIDFidoAAGUID);
  if (!ext) return std::unexpected(ext.error());
  // The extension is optional: absence passes, and only a present one has to match.
  if (!*ext) return {};
  if ((*ext)->critical) return util::Fail("aaguid extension is critical");
  auto value = ParseAAGUIDExtension((*ext)->value);
  if (!value) return std::unexpected(value.error());
  if (*value != aaguid) return util::Fail("aaguid extension does not match authenticator data");
  return {};
}

util::Result<void> CheckNotCA(X509* cert) {
  int crit = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr));
  if (bc == nullptr) {
    ERR_clear_error();
    // On a null result crit tells why: -1 means absent, -2 repeated, and other values mean the
    // contents could not be decoded. Only absence passes.
    if (crit == -1) return {};  // absent: not a CA
    return util::Fail("basic constraints unreadable or repeated");
  }
  const bool ca = bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  if (ca) return util::Fail("certificate is a ca");
  return {};
}

// The encoded version is one less than its name, so version 3 is stored as 2; the constant hides
// that offset.
bool IsVersion3(X509* cert) { return X509_get_version(cert) == X509_VERSION_3; }

std::vector<std::string> SubjectEntries(X509* cert, int nid) {
  std::vector<std::string> out;
  X509_NAME* name = X509_get_subject_name(cert);
  // Each search starts after the last hit, so repeated attributes all come back, in the order of
  // the subject.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) {
      ERR_clear_error();
      // A value that cannot be converted becomes an empty string, so the result still has one
      // element per attribute and the caller can notice it.
      out.emplace_back();
      continue;
    }
    out.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
  }
  return out;
}

}  // namespace authn::attest
