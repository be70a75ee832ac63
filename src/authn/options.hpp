// The options that browsers receive to create (registration) or get (login) a
// credential, and their JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "authn/ceremony_state.hpp"

namespace authn {

// Ceremony time-out told to browsers, in milliseconds.
inline constexpr std::int64_t kCeremonyTimeoutMs = 300000;

// The offered credential algorithms, in order of preference: ES256, ES384,
// ES512, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA.
const std::vector<CredentialParameter>& OfferedCredentialParameters();

struct CredentialDescriptor {
  std::string type = "public-key";
  std::string id;  // raw bytes
  std::vector<std::string> transports;
};

struct CreationOptions {
  std::string rp_name;
  std::string rp_id;
  std::string user_name;          // the e-mail address
  std::string user_display_name;  // the username
  std::string user_id;            // raw handle bytes
  std::string challenge;          // base64url without padding
  std::vector<CredentialParameter> pub_key_cred_params;
  std::int64_t timeout_ms = kCeremonyTimeoutMs;
  // Credentials the authenticator must not create again (a second passkey
  // of a signed-in account); omitted from the JSON when empty.
  std::vector<CredentialDescriptor> exclude_credentials;
  // authenticatorSelection.residentKey; "discouraged" leaves the selection
  // empty, "required" adds requireResidentKey for Level 1 browsers.
  std::string resident_key = "discouraged";
  // authenticatorSelection.userVerification; left out when empty.
  std::string user_verification;
};

struct RequestOptions {
  std::string challenge;
  std::int64_t timeout_ms = kCeremonyTimeoutMs;
  std::string rp_id;
  std::vector<CredentialDescriptor> allow_credentials;
  std::string user_verification;  // left out when empty
};

// {"publicKey":{"rp":{"name","id"},"user":{"name","displayName","id"},"challenge",
// "pubKeyCredParams":[{"type","alg"}...],"timeout",["excludeCredentials":[...],]
// "authenticatorSelection":{["residentKey",["requireResidentKey"]],["userVerification"]}}}
std::string ToJSON(const CreationOptions& o);
// {"publicKey":{"challenge","timeout","rpId","allowCredentials":[{"type","id","transports"}...],
// ["userVerification"]}}
std::string ToJSON(const RequestOptions& o);

}  // namespace authn
