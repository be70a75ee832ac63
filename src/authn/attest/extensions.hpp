// Bodies of the certificate extensions that attestation formats define. Each
// parser takes the extension's extnValue contents (DER) and refuses anything
// that does not have the defined shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace authn::attest {

inline constexpr const char* kOIDFidoAAGUID = "1.3.6.1.4.1.45724.1.1.4";
inline constexpr const char* kOIDAndroidKeyDescription = "1.3.6.1.4.1.11129.2.1.17";
inline constexpr const char* kOIDAppleNonce = "1.2.840.113635.100.8.2";

// id-fido-gen-ce-aaguid: an OCTET STRING of 16 bytes.
util::Result<std::string> ParseAAGUIDExtension(std::string_view der);

// Apple anonymous attestation: SEQUENCE { [1] EXPLICIT OCTET STRING nonce }.
util::Result<std::string> ParseAppleNonce(std::string_view der);

// The parts of an Android Keystore AuthorizationList that attestation checks.
struct AuthorizationList {
  std::optional<std::vector<std::int64_t>> purpose;  // [1] SET OF INTEGER
  std::optional<std::int64_t> origin;                // [702] INTEGER
  bool all_applications = false;                     // [600] NULL present
};

// Android Keystore KeyDescription (the first eight fields, which every
// attestation version shares; later fields are ignored).
struct KeyDescription {
  std::int64_t attestation_version = 0;
  std::int64_t attestation_security_level = 0;
  std::string attestation_challenge;
  AuthorizationList software_enforced;
  AuthorizationList tee_enforced;
};

inline constexpr std::int64_t kKMOriginGenerated = 0;
inline constexpr std::int64_t kKMPurposeSign = 2;

util::Result<KeyDescription> ParseKeyDescription(std::string_view der);

}  // namespace authn::attest
