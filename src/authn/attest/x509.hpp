// Certificate helpers for attestation statements: parsing x5c, checking a
// chain in itself (no trust anchors), reading extensions.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/timefmt.hpp"

struct cbor_item_t;

namespace authn::attest {

struct X509Free {
  void operator()(X509* cert) const;
};
using Cert = std::unique_ptr<X509, X509Free>;

// One DER certificate that fills `der` exactly.
util::Result<Cert> ParseCert(std::string_view der);

// The x5c member of a statement: an array of one or more DER certificates
// (byte strings), leaf first.
util::Result<std::vector<Cert>> ParseX5C(const cbor_item_t* x5c);

// Every certificate is inside its validity period at `now`, and each one is
// signed by the key of the next one, whose subject is its issuer. The last
// certificate is not checked against anything: there are no trust anchors.
util::Result<void> CheckChain(const std::vector<Cert>& chain, util::Time now);

struct Extension {
  std::string value;  // extnValue contents (DER of the extension body)
  bool critical = false;
};
// The extension with the dotted `oid`; nullopt when absent; an error when it
// appears more than once.
util::Result<std::optional<Extension>> FindExtension(X509* cert, const char* oid);

// If the certificate carries the FIDO AAGUID extension, it must not be
// critical and must equal `aaguid`.
util::Result<void> CheckAAGUIDExtension(X509* cert, std::string_view aaguid);

// The basic constraints extension, if present, must say CA false.
util::Result<void> CheckNotCA(X509* cert);

bool IsVersion3(X509* cert);

// Values of the subject's attributes with this NID (UTF-8).
std::vector<std::string> SubjectEntries(X509* cert, int nid);

}  // namespace authn::attest
