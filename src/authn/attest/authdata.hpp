// Authenticator data: rpIdHash, flags, signature counter, attested credential
// data and extension outputs, as authenticators sign them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace authn::attest {

inline constexpr std::uint8_t kFlagUP = 0x01;
inline constexpr std::uint8_t kFlagUV = 0x04;
inline constexpr std::uint8_t kFlagBE = 0x08;
inline constexpr std::uint8_t kFlagBS = 0x10;
inline constexpr std::uint8_t kFlagAT = 0x40;
inline constexpr std::uint8_t kFlagED = 0x80;

struct AttestedCredential {
  std::string aaguid;         // 16 bytes
  std::string credential_id;  // at most 1023 bytes
  std::string public_key;     // the COSE_Key exactly as encoded
};

struct AuthData {
  std::string raw;
  std::string rp_id_hash;  // 32 bytes
  std::uint8_t flags = 0;
  bool up = false, uv = false, be = false, bs = false, at = false, ed = false;
  std::uint32_t sign_count = 0;
  std::optional<AttestedCredential> attested;  // present exactly when AT is set
  std::string extensions;                      // raw CBOR map; empty when ED is clear
};

// Parses authenticator data. The structure must end exactly after the parts
// that its flags declare: AT without attested credential data, ED without an
// extensions map, or any bytes beyond them are errors. The credential public
// key must be one well-formed CBOR item (its COSE meaning is checked by
// cose::ParseKey); extensions must be one CBOR map.
util::Result<AuthData> ParseAuthData(std::string_view raw);

}  // namespace authn::attest
