// An account and its passkeys as the WebAuthn ceremonies see them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "user/credential.hpp"

namespace authn {

// The parts of an account that the ceremonies use.
struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string username;
  std::string webauthn_handle;  // 32 random bytes, the WebAuthn user id
};

struct WebAuthnUser {
  Account account;
  std::vector<user::Credential> credentials;  // in the order the user store lists them

  const std::string& WebAuthnID() const { return account.webauthn_handle; }
  const std::string& WebAuthnName() const { return account.email; }
  const std::string& WebAuthnDisplayName() const { return account.username; }
  const std::vector<user::Credential>& WebAuthnCredentials() const { return credentials; }
};

}  // namespace authn
