// The state of a started WebAuthn ceremony, kept in Redis between begin and
// finish, and its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace util {
class JSONWriter;
}

namespace authn {

// One offered public-key algorithm.
struct CredentialParameter {
  std::string type = "public-key";
  std::int64_t alg = 0;

  bool operator==(const CredentialParameter&) const = default;
};

// Writes [{"type":...,"alg":...}, ...]: the same form in the creation options
// sent to the browser and in the stored ceremony state.
void WriteCredentialParameters(util::JSONWriter& w, const std::vector<CredentialParameter>& params);

// The state has no expiry of its own (the Redis key's expiry bounds it), so
// `expires` always holds the zero time.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

struct CeremonyState {
  std::string challenge;  // base64url without padding, as sent to the browser
  std::string rp_id;
  std::string user_id;                           // the account's WebAuthn handle (raw bytes)
  std::vector<std::string> allowed_credentials;  // raw credential ids (login)
  std::string expires = std::string(kZeroTime);
  std::string user_verification;
  std::vector<CredentialParameter> cred_params;  // registration
  std::string mediation;
  // A registration begun with a recovery link: the link's token hash, so
  // that its finish uses that link up whatever the finish request names.
  std::string recovery_link;

  bool operator==(const CeremonyState&) const = default;
};

// Compact JSON with members in the order challenge, rpId, user_id,
// allowed_credentials, expires, userVerification, extensions, credParams,
// mediation, recovery_link; empty members other than challenge, user_id and
// expires are left out; byte strings are standard base64 with padding.
std::string ToJSON(const CeremonyState& s);
util::Result<CeremonyState> ParseCeremonyState(std::string_view json);

}  // namespace authn
