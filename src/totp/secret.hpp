// Making a new authenticator-app key for an account.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace totp {

inline const util::ErrorKind ErrMissingIssuer{"issuer must be set"};
inline const util::ErrorKind ErrMissingAccountName{"account name must be set"};

struct GeneratedSecret {
  std::string secret;       // 32 base32 characters, shown to the person and stored
  std::string uri;          // the otpauth provisioning URI
  std::string qr_data_uri;  // "data:image/svg+xml;base64," + the QR code of `uri`
};

// Makes 20 random bytes into a secret and renders its provisioning URI as a QR
// code. Nothing is stored. Fails on an empty issuer or account name, a failing
// random source, or a URI too long for a QR code.
util::Result<GeneratedSecret> GenerateSecret(std::string_view account_name,
                                             std::string_view issuer);
// The URI and QR code of an existing secret; fails as GenerateSecret does.
util::Result<GeneratedSecret> ProvisionSecret(std::string secret, std::string_view account_name,
                                              std::string_view issuer);

}  // namespace totp
