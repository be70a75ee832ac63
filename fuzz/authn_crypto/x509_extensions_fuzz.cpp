// Attestation certificate extensions (Android KeyDescription, Apple nonce,
// FIDO AAGUID) and whole certificates with the checks made on them.
#include <openssl/objects.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "authn/attest/extensions.hpp"
#include "authn/attest/x509.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The three extension parsers take the raw input, so they are reached even when the bytes form
  // no certificate.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)authn::attest::ParseKeyDescription(in);
  (void)authn::attest::ParseAppleNonce(in);
  (void)authn::attest::ParseAAGUIDExtension(in);
  auto cert = authn::attest::ParseCert(in);
  if (!cert) return 0;
  // A borrowed pointer: cert has to stay alive until the last check below.
  X509* c = cert->get();
  (void)authn::attest::CheckAAGUIDExtension(c, std::string(16, '\0'));
  (void)authn::attest::CheckNotCA(c);
  (void)authn::attest::SubjectEntries(c, NID_organizationalUnitName);
  // The look-up can fail, or succeed and find nothing; both cases are ruled out before the value
  // is read.
  if (auto ext = authn::attest::FindExtension(c, authn::attest::kOIDAndroidKeyDescription);
      ext && *ext) {
    (void)authn::attest::ParseKeyDescription((*ext)->value);
  }
  return 0;
}
