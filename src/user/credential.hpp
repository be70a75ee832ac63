// One registered passkey: what a successful WebAuthn registration yields and
// the form in which the user store hands an account's credentials back to the
// WebAuthn service. Plain data, shared by both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/timefmt.hpp"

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
  std::string aaguid;  // 16 bytes (empty when unknown)
  std::uint32_t sign_count = 0;
  bool clone_warning = false;
  std::string attachment;  // "platform", "cross-platform" or empty
  CredentialAttestation attestation;
};

// A passkey as its owner sees it: no key material.
struct CredentialInfo {
  std::string id;    // raw credential id bytes
  std::string name;  // empty when never named
  util::Time created_at{};
  std::optional<util::Time> last_used_at;
  bool backup_eligible = false;
  bool backup_state = false;
  std::vector<std::string> transports;
};

// Outcome of removing an authenticator.
enum class Removal {
  kRemoved,
  kNotFound,    // the account has no such authenticator
  kLastFactor,  // it is the account's only remaining factor; nothing changed
};

}  // namespace user
