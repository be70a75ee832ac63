// The WebAuthn relying party: begins and finishes registration and login
// ceremonies (W3C Web Authentication Level 2, with the Level 3 topOrigin and
// compound attestation). Built once at start-up and only read afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "authn/ceremony_state.hpp"
#include "authn/config.hpp"
#include "authn/options.hpp"
#include "authn/response.hpp"
#include "authn/webauthn_user.hpp"
#include "user/credential.hpp"
#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace authn {

// BeginLogin for an account without passkeys.
inline const util::ErrorKind ErrNoCredentials{"Found no credentials for user"};

// Where the service takes challenges and the time from; tests fix them.
struct Sources {
  std::function<util::Result<std::string>(std::size_t)> random_bytes;  // default: OS CSPRNG
  std::function<util::Time()> now;  // clock for certificate validity; default: system clock
};

struct RegistrationStart {
  CreationOptions options;
  CeremonyState state;
};

struct LoginStart {
  RequestOptions options;
  CeremonyState state;
};

class Service {
 public:
  // Validates the settings; errors read "webauthn config: ...".
  static util::Result<Service> New(Config cfg, Sources sources = {});

  const Config& config() const { return cfg_; }

  // Creation options with a fresh 32-byte challenge and the state to keep.
  util::Result<RegistrationStart> BeginRegistration(const WebAuthnUser& user) const;
  // Request options offering every credential of the user, and the state to keep.
  util::Result<LoginStart> BeginLogin(const WebAuthnUser& user) const;
  // Request options without allowCredentials, for a passkey that names its
  // account itself (the browser's autofill); the state names no user, and
  // the finish step takes the account from the assertion's user handle.
  util::Result<LoginStart> BeginDiscoverableLogin() const;

  // Verifies a registration against its state; returns the new credential.
  util::Result<user::Credential> FinishRegistration(const WebAuthnUser& user,
                                                    const CeremonyState& state,
                                                    const RegistrationResponse& parsed) const;
  // Verifies an assertion; returns the matched credential with its counter,
  // clone warning and flags brought up to date.
  util::Result<user::Credential> FinishLogin(const WebAuthnUser& user, const CeremonyState& state,
                                             const AssertionResponse& parsed) const;

 private:
  Service() = default;
  util::Result<std::string> NewChallenge() const;

  Config cfg_;
  std::string rp_id_hash_;  // SHA-256 of the RP ID
  Sources sources_;
};

}  // namespace authn
