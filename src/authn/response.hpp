// The browser's PublicKeyCredential JSON for a registration or a login, parsed
// and decoded (client data, attestation object, authenticator data) but not
// yet verified.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "authn/attest/attest.hpp"
#include "authn/attest/authdata.hpp"
#include "authn/client_data.hpp"
#include "util/error.hpp"

namespace authn {

// Members common to both responses.
struct CredentialResponse {
  std::string id;      // the base64url text of `id`
  std::string raw_id;  // decoded `rawId`
  std::string type;    // always "public-key"
  std::string authenticator_attachment;
  std::string client_data_json;  // decoded bytes, as signed
  ClientData client_data;
};

struct RegistrationResponse : CredentialResponse {
  std::string attestation_object;  // raw CBOR
  attest::AttestationObject attestation;
  std::vector<std::string> transports;
};

struct AssertionResponse : CredentialResponse {
  attest::AuthData authenticator_data;  // raw bytes in authenticator_data.raw
  std::string signature;
  std::string user_handle;  // empty when absent
};

// One JSON object followed by nothing but white space. `id` is required and
// must be unpadded base64url; `type` must be "public-key"; binary members are
// base64url with optional "=" padding. The client data must decode, and so
// must the attestation object (whose authenticator data must carry attested
// credential data) or the authenticator data.
util::Result<RegistrationResponse> ParseRegistrationResponse(std::string_view json);
util::Result<AssertionResponse> ParseAssertionResponse(std::string_view json);

}  // namespace authn
