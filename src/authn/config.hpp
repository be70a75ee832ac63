// Relying-party settings of the WebAuthn service and their validation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace authn {

struct Config {
  std::string rp_id;                         // host name the credentials are scoped to
  std::string rp_display_name;               // name that authenticators show
  std::vector<std::string> rp_origins;       // origins from which ceremonies are accepted
  std::string resident_key = "discouraged";  // residentKey asked of new credentials
  // userVerification asked in every ceremony: "discouraged", "preferred" or
  // "required" (a response without the UV flag then fails). The ceremony
  // without an address always requires it: a discoverable passkey there is
  // the only factor.
  std::string user_verification = "preferred";
};

// Checks the settings once at start-up. Errors read
// "error occurred validating the configuration: <why>".
util::Result<void> ValidateConfig(const Config& cfg);

// Empty when rp_id is a valid domain string (an IP address, or a bare host that
// contains a dot or is "localhost"); otherwise the reason it is not.
std::string_view DomainStringProblem(std::string_view rp_id);

}  // namespace authn
