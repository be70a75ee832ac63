// A software WebAuthn authenticator and client for tests: makes credentials for the ten
// offered algorithms, registration responses in the "none", "packed" (self and x5c) and
// "fido-u2f" attestation formats, and assertions, as the JSON a browser posts.
//
// Test-only code: on misuse (an unknown algorithm, an OpenSSL failure) it throws
// std::runtime_error, which fails the calling test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace softauthn {

// COSE algorithm identifiers.
inline constexpr std::int64_t kES256 = -7;
inline constexpr std::int64_t kEdDSA = -8;
inline constexpr std::int64_t kES384 = -35;
inline constexpr std::int64_t kES512 = -36;
inline constexpr std::int64_t kPS256 = -37;
inline constexpr std::int64_t kPS384 = -38;
inline constexpr std::int64_t kPS512 = -39;
inline constexpr std::int64_t kRS256 = -257;
inline constexpr std::int64_t kRS384 = -258;
inline constexpr std::int64_t kRS512 = -259;
inline constexpr std::int64_t kAllAlgorithms[] = {kES256, kES384, kES512, kRS256, kRS384,
                                                  kRS512, kPS256, kPS384, kPS512, kEdDSA};

struct CredentialAccess;

// A credential key pair with its id. Copies share the key.
class Credential {
 public:
  // A fresh key for alg (RSA keys are 2048 bits) and a random 32-byte id.
  static Credential Make(std::int64_t alg);

  const std::string& id() const { return id_; }
  // The COSE_Key as CBOR bytes: kty, alg, then crv/x/y (EC2), crv/x (OKP) or n/e (RSA).
  const std::string& cose_public_key() const { return cose_key_; }
  std::int64_t alg() const { return alg_; }
  // The public key as DER SubjectPublicKeyInfo.
  std::string public_key_der() const;

  // Signs data with the credential's algorithm: ECDSA as DER, RSA PKCS#1 v1.5, RSA-PSS
  // (MGF1 with the same hash, salt length = hash length) or Ed25519 over the raw data.
  std::string Sign(std::string_view data) const;

  // A copy with another id (same key), e.g. to present an unknown credential.
  Credential WithId(std::string id) const;

  // The private key as unencrypted PKCS#8 PEM, to keep a credential in a file.
  std::string private_key_pem() const;
  // A credential from a key written by private_key_pem(); throws when the PEM does not
  // parse or its key type does not suit alg.
  static Credential FromPrivateKeyPEM(std::int64_t alg, std::string id, std::string_view pem);

 private:
  friend struct CredentialAccess;
  Credential() = default;
  std::shared_ptr<void> key_;  // EVP_PKEY, kept opaque so that OpenSSL stays out of this header
  std::string id_;
  std::string cose_key_;
  std::int64_t alg_ = 0;
};

struct Flags {
  bool up = true, uv = true, be = false, bs = false;
  // Assertions only: set AT and append the attested credential data, as a registration does.
  bool at_in_assertion = false;
};

// How the leaf attestation certificate of "packed-x5c" is made; the defaults meet the packed
// format's certificate requirements. Change a member to make one that breaks them.
struct AttestationCertOptions {
  int version = 3;                                     // 1 or 3
  std::string country = "US";                          // subject C; empty: left out
  std::string organization = "Tarnhold Test";          // subject O; empty: left out
  std::string org_unit = "Authenticator Attestation";  // subject OU; empty: left out
  std::string common_name = "Soft Authenticator";      // subject CN; empty: left out
  bool aaguid_extension = true;                        // id-fido-gen-ce-aaguid present
  bool aaguid_extension_critical = false;
  std::optional<std::string> aaguid_in_extension;  // default: the registration's AAGUID
  bool basic_constraints_ca = false;
  std::int64_t not_before_offset_s = -24 * 3600;  // validity, relative to now
  std::int64_t not_after_offset_s = 10LL * 365 * 24 * 3600;
};

struct RegistrationOptions {
  std::string rp_id = "localhost";
  std::string origin = "http://localhost:8080";
  std::string challenge_b64url;  // as received in the creation options
  std::string type = "webauthn.create";
  std::string format = "none";  // "none", "packed-self", "packed-x5c", "fido-u2f"
  Flags flags;
  std::uint32_t sign_count = 0;
  std::string aaguid = std::string(16, '\0');  // "fido-u2f" always writes zeros
  // Written as "crossOrigin" when set; browsers send false.
  std::optional<bool> cross_origin = false;
  std::optional<std::string> top_origin;
  std::vector<std::string> transports = {"internal"};  // empty: member left out
  std::string attachment = "platform";                 // empty: member left out
  std::string rp_id_hash_override;                     // non-empty: used instead of SHA-256(rp_id)
  // Non-empty: used verbatim as clientDataJSON (hashed and signed as given).
  std::string client_data_json_override;
  // false: AT flag cleared and no attested credential data (a malformed registration).
  bool attested_credential_data = true;
  AttestationCertOptions cert;  // "packed-x5c" leaf
};

// The pieces of a registration response, and the JSON that carries them.
struct Registration {
  std::string client_data_json;
  std::string authenticator_data;
  std::string attestation_object;
  std::string json;
};

Registration MakeRegistration(const Credential& c, const RegistrationOptions& o);

// The PublicKeyCredential JSON as a browser posts it:
// {"id","rawId","type":"public-key","response":{"clientDataJSON","attestationObject",
// "transports"},"authenticatorAttachment","clientExtensionResults":{}};
// binary members are base64url without padding.
std::string RegistrationResponseJSON(const Credential& c, const RegistrationOptions& o);

struct AssertionOptions {
  std::string rp_id = "localhost";
  std::string origin = "http://localhost:8080";
  std::string challenge_b64url;
  std::string type = "webauthn.get";
  Flags flags;
  std::uint32_t sign_count = 1;
  std::string user_handle;  // raw bytes; empty: "userHandle" left out
  std::optional<bool> cross_origin = false;
  std::optional<std::string> top_origin;
  std::string attachment = "platform";  // empty: member left out
  std::string rp_id_hash_override;
  std::string client_data_json_override;
  bool flip_signature_bit = false;  // corrupts the signature after signing
};

struct Assertion {
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
  std::string json;
};

Assertion MakeAssertion(const Credential& c, const AssertionOptions& o);

// {"id","rawId","type":"public-key","response":{"clientDataJSON","authenticatorData",
// "signature","userHandle"},"authenticatorAttachment","clientExtensionResults":{}}
std::string AssertionResponseJSON(const Credential& c, const AssertionOptions& o);

// The self-signed P-256 CA (made once per process) that issues the attestation
// certificates of "packed-x5c" and "fido-u2f", as DER.
const std::string& TestCACertificateDER();

}  // namespace softauthn
