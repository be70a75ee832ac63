// One verification procedure per attestation statement format.
#pragma once

#include <string_view>

#include "authn/attest/attest.hpp"
#include "authn/cose/cose.hpp"

struct cbor_item_t;

namespace authn::attest {

// What every format verifies against.
struct StatementInput {
  const AuthData& auth_data;          // has attested credential data
  const cose::PublicKey& credential;  // the parsed credential public key
  std::string_view client_data_hash;  // 32 bytes
  const cbor_item_t* stmt;            // attStmt
  util::Time now;
};

util::Result<Statement> VerifyNone(const StatementInput& in);
util::Result<Statement> VerifyPacked(const StatementInput& in);
util::Result<Statement> VerifyFidoU2F(const StatementInput& in);
util::Result<Statement> VerifyTPM(const StatementInput& in);
util::Result<Statement> VerifyAndroidKey(const StatementInput& in);
util::Result<Statement> VerifySafetyNet(const StatementInput& in);
util::Result<Statement> VerifyApple(const StatementInput& in);
util::Result<Statement> VerifyCompound(const StatementInput& in);

// Dispatches by format name; "compound" only when `allow_compound`.
util::Result<Statement> VerifyFormat(std::string_view fmt, const StatementInput& in,
                                     bool allow_compound);

// Helpers shared by the formats.
util::Result<std::int64_t> RequireInt(const cbor_item_t* map, const char* key);
util::Result<std::string_view> RequireBytes(const cbor_item_t* map, const char* key);
// authData || clientDataHash, which most formats sign.
std::string SignedData(const StatementInput& in);

inline constexpr const char* kTypeNone = "none";
inline constexpr const char* kTypeBasic = "basic_full";
inline constexpr const char* kTypeSelf = "basic_surrogate";
inline constexpr const char* kTypeAttCA = "attca";
inline constexpr const char* kTypeAnonCA = "anonca";

}  // namespace authn::attest
