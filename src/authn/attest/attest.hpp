// Attestation objects and the verification of their statements.
//
// What is checked without trust anchors. The gateway has no metadata service
// and no root certificates, so no chain can be tied to a known manufacturer.
// A statement is therefore verified in itself:
//  - its signature verifies with the attestation key (the x5c leaf, the
//    SafetyNet JWS leaf, or the credential key for packed self attestation);
//  - the format's own requirements on that leaf hold (packed subject and CA
//    false, TPM AIK profile, Android KeyDescription, Apple nonce, SafetyNet
//    host name, fido-u2f P-256 key), and an AAGUID extension, where present,
//    matches the authenticator data;
//  - every certificate given is inside its validity period at `now`, and each
//    one names the next as its issuer and is signed by the next one's key.
// Not checked: the last certificate of a chain against any root, revocation
// (no CRL or OCSP fetching from inside a request), and the trust level that a
// metadata statement would give. The result's attestation type follows what
// the statement claims; it says nothing about whether the vendor is genuine.
//
// Policy choices within the formats: android-key reads origin and purpose
// from the TEE-enforced list only (the software list is the OS's claim);
// a SafetyNet timestamp may not lie after `now` nor more than 120 seconds
// before it (the lifetime of a registration ceremony).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "authn/attest/authdata.hpp"
#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace authn::attest {

struct AttestationObject {
  std::string fmt;
  std::string att_stmt;  // the exact CBOR bytes of attStmt
  std::string auth_data_raw;
  AuthData auth_data;
};

// One CBOR map with text keys "fmt", "attStmt" (a map; for "compound" an
// array) and "authData" (bytes, parsed by ParseAuthData); nothing after it.
util::Result<AttestationObject> ParseAttestationObject(std::string_view cbor);

struct Statement {
  // "none", "basic_full", "basic_surrogate" (self attestation), "attca" or
  // "anonca". For "compound", the type of the first sub-statement.
  std::string type;
  std::vector<Statement> parts;  // "compound": one result per sub-statement
};

// Verifies the attestation statement by its format: "none", "packed",
// "fido-u2f", "tpm", "android-key", "android-safetynet", "apple" and
// "compound"; any other format fails. `client_data_hash` is SHA-256 of the
// client data JSON; `now` is the clock for certificate validity and the
// SafetyNet timestamp.
util::Result<Statement> VerifyStatement(const AttestationObject& obj,
                                        std::string_view client_data_hash, util::Time now);

}  // namespace authn::attest
