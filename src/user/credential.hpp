// One registered passkey: what a successful WebAuthn registration yields and
// the form in which the user store hands an account's credentials back to the
// WebAuthn service. Plain data, shared by both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace user {

struct CredentialFlags {
  bool user_present = false;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
};

// Registration-time data that is handed back to the caller but not stored.
struct CredentialAttestation {
  std::string client_data_json;
  std::string client_data_hash;
  std::string authenticator_data;
  std::int64_t public_key_algorithm = 0;
  std::string object;  // the attestation object as received
};

struct Credential {
  std::string id;                  // raw credential id bytes
  std::string public_key;          // the COSE key exactly as the authenticator sent it
  std::string attestation_type;    // "none", "basic_full", "basic_surrogate", "attca", "anonca"
  std::string attestation_format;  // "none", "packed", "tpm", "android-key", ...
  std::vector<std::string> transports;
  CredentialFlags flags;
  std::string aaguid;              // 16 bytes (empty when unknown)
  std::uint32_t sign_count = 0;
  bool clone_warning = false;
  std::string attachment;          // "platform", "cross-platform" or empty
  CredentialAttestation attestation;
};

}  // namespace user
