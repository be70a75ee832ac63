// Ceremony states in Redis between the begin and finish calls of a ceremony,
// under "webauthn:<kind>:<txn id>", each taken at most once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "authn/ceremony_state.hpp"
#include "authn/options.hpp"
#include "util/error.hpp"

namespace redis {
class Client;
}

namespace authn {

inline const util::ErrorKind ErrChallengeNotFound{"challenge not found or expired"};

// How long a state waits for its finish call: as long as browsers are told to
// wait, so a slow dialog (a phone reached through a QR code) can still finish.
inline constexpr std::chrono::seconds kChallengeTTL{kCeremonyTimeoutMs / 1000};

// Ceremony kinds; states of one kind are never found under the other.
inline constexpr std::string_view kKindRegister = "register";
inline constexpr std::string_view kKindLogin = "login";

class ChallengeStore {
 public:
  // The client is shared and stays owned by the process; ttl is a test seam.
  explicit ChallengeStore(std::shared_ptr<redis::Client> rdb,
                          std::chrono::seconds ttl = kChallengeTTL)
      : rdb_(std::move(rdb)), ttl_(ttl) {}

  // SET key state EX 300. Errors: "redis set: ...".
  boost::asio::awaitable<util::Result<void>> Put(std::string kind, std::string txn_id,
                                                 CeremonyState state) const;
  // GETDEL key: the state, once. ErrChallengeNotFound when absent, taken or
  // expired; "redis getdel: ..." or "unmarshal session: ..." otherwise.
  boost::asio::awaitable<util::Result<CeremonyState>> Get(std::string kind,
                                                          std::string txn_id) const;

  static std::string Key(std::string_view kind, std::string_view txn_id);

 private:
  std::shared_ptr<redis::Client> rdb_;
  std::chrono::seconds ttl_;
};

std::shared_ptr<ChallengeStore> NewChallengeStore(std::shared_ptr<redis::Client> rdb);

}  // namespace authn
