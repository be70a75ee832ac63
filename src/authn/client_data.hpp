// The client data that the browser collects and the authenticator signs over
// (CollectedClientData), and its checks against the ceremony.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace authn {

struct ClientData {
  std::string type;       // "webauthn.create" or "webauthn.get"
  std::string challenge;  // base64url text as the browser saw it
  std::string origin;
  bool cross_origin = false;
  std::optional<std::string> top_origin;
  std::optional<std::string> token_binding_status;  // set when tokenBinding is present
};

// Decodes clientDataJSON (exactly one JSON object).
util::Result<ClientData> ParseClientData(std::string_view client_data_json);

// Checks type, challenge (constant time), origin, and refuses cross-origin
// ceremonies (crossOrigin true or any topOrigin) and unknown token binding statuses.
util::Result<void> VerifyClientData(const ClientData& cd, std::string_view want_type,
                                    std::string_view want_challenge,
                                    const std::vector<std::string>& origins);

}  // namespace authn
