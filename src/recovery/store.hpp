// Recovery links: one-time registration links bound to an existing account,
// issued by the operator, used by the gateway's registration steps to add an
// authenticator to that account (and, when asked, to replace all others).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "postgres/pool.hpp"
#include "user/credential.hpp"
#include "user/user.hpp"
#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace recovery {

inline const util::ErrorKind ErrNotFound{"recovery link not found"};
inline const util::ErrorKind ErrUsed{"recovery link already used"};
inline const util::ErrorKind ErrExpired{"recovery link expired"};
inline const util::ErrorKind ErrDisabled{"account disabled"};

// A recovery link with the account it is bound to.
struct Link {
  std::int64_t user_id = 0;
  std::string email;                           // the account's, normalised
  std::string username;                        // the account's
  user::Status status = user::Status::kOther;  // the account's
  bool replace = false;  // the first use removes every other factor and session
  util::Time expires_at{};
  std::optional<util::Time> used_at;
};

// What a successful use changed.
struct Used {
  bool replaced = false;
  std::int64_t credentials_removed = 0;
  std::int64_t sessions_revoked = 0;
  bool app_removed = false;
};

// Lower-case hex SHA-256 of the token: the only form the table keeps.
std::string TokenHash(std::string_view token);

class Store {
 public:
  explicit Store(std::shared_ptr<postgres::Pool> pool) : pool_(std::move(pool)) {}

  // Stores a new link for the account, valid for `validity` from now, and in
  // the same statement the audit row (type "admin_recover", address "local")
  // with the given detail; returns the token (64 lower-case hex characters).
  // An account id without a row gives ErrNotFound.
  // Errors: "generate token: ...", "insert recovery link: ...".
  boost::asio::awaitable<util::Result<std::string>> Create(std::int64_t user_id,
                                                           std::chrono::nanoseconds validity,
                                                           bool replace, std::string audit_detail,
                                                           postgres::QueryOptions opts = {}) const;

  // The link if it can still be used: ErrNotFound (also for tokens that are
  // not recovery links and for database failures), then ErrUsed, ErrExpired
  // (valid up to and including its expiry instant), ErrDisabled.
  boost::asio::awaitable<util::Result<Link>> Validate(std::string token,
                                                      postgres::QueryOptions opts = {}) const;

  // In one statement: uses the link whose token hashes to token_hash (see
  // TokenHash) up (it must be bound to user_id and still usable), stores the
  // passkey for that account and, for a replacing link,
  // deletes every other passkey and the authenticator app and revokes every
  // live session. ErrNotFound when the link cannot be used (nothing changes);
  // errors: "use recovery link: ..." (a taken credential id keeps its SQLSTATE).
  boost::asio::awaitable<util::Result<Used>> UseForPasskey(std::string token_hash,
                                                           std::int64_t user_id,
                                                           user::Credential cred,
                                                           postgres::QueryOptions opts = {}) const;

  // The same for an authenticator app: uses the link up and marks the
  // account's pending secret verified, only while that is still `secret`,
  // unverified and young; a replacing link deletes every passkey and revokes
  // every live session. ErrNotFound as above, also when the secret is not
  // pending any more.
  boost::asio::awaitable<util::Result<Used>> UseForApp(std::string token_hash, std::int64_t user_id,
                                                       std::string secret,
                                                       postgres::QueryOptions opts = {}) const;

 private:
  std::shared_ptr<postgres::Pool> pool_;
};

}  // namespace recovery
