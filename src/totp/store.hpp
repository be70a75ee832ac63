// The authenticator-app secret of each account (table totp_secrets), with the
// flag that says whether the account has proved a code from it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "postgres/pool.hpp"
#include "util/error.hpp"

namespace totp {

// How long a begun, unverified enrolment keeps its secret for a new begin.
inline constexpr int kKeepUnverifiedMinutes = 10;

// GetSecret and HasVerified for an account without a secret.
inline const util::ErrorKind ErrNoSecret{"no rows in result set"};
// An enrolment finish whose secret is gone, replaced, verified or too old.
inline const util::ErrorKind ErrNotPending{"no pending secret"};
// An enrolment finish whose invitation is used, expired or unknown.
inline const util::ErrorKind ErrInviteUsed{"invitation not usable"};

// Holds the process's shared pool, which it does not own; safe for concurrent
// use. Database errors are returned as the pool reports them, unwrapped.
class Store {
 public:
  explicit Store(std::shared_ptr<postgres::Pool> pool) : pool_(std::move(pool)) {}

  // Stores a new unverified secret, replacing any earlier one (verified or not)
  // in the same statement.
  boost::asio::awaitable<util::Result<void>> CreateOrUpdate(std::int64_t user_id,
                                                            std::string secret,
                                                            postgres::QueryOptions opts = {}) const;
  // What a begin leaves: the secret in force and whether it is the one kept
  // from an earlier begin.
  struct Begun {
    std::string secret;
    bool kept = false;
  };
  // Starts an enrolment with secret, bound to a new setup token (its hash
  // setup_hash), unless the account holds an unverified secret stored less
  // than kKeepUnverifiedMinutes ago whose setup token hashes to
  // presented_hash: that one is kept, so the entry the same browser already
  // made in its app stays good, while anyone else replaces it rather than
  // see it. recovery_hash ("" for none) names the recovery link that
  // authorised this begin; a kept secret keeps an earlier one too. One
  // statement.
  boost::asio::awaitable<util::Result<Begun>> BeginEnrolment(
      std::int64_t user_id, std::string secret, std::string setup_hash, std::string presented_hash,
      std::string recovery_hash, postgres::QueryOptions opts = {}) const;

  // The secret an enrolment finish works on. ErrNoSecret when there is none.
  struct Pending {
    std::string secret;
    bool verified = false;
    bool young = false;         // stored less than kKeepUnverifiedMinutes ago
    std::string recovery_hash;  // the recovery link of its begin, or ""
  };
  boost::asio::awaitable<util::Result<Pending>> GetPending(std::int64_t user_id,
                                                           postgres::QueryOptions opts = {}) const;
  // Marks secret verified while it is still the account's, unverified and
  // young; ErrNotPending otherwise.
  boost::asio::awaitable<util::Result<void>> VerifyPending(std::int64_t user_id, std::string secret,
                                                           postgres::QueryOptions opts = {}) const;
  // The same in one statement with the use of an unused, unexpired
  // invitation: ErrInviteUsed (nothing changes) when it cannot be used.
  boost::asio::awaitable<util::Result<void>> VerifyWithInvite(
      std::int64_t user_id, std::string secret, std::string invite_token,
      postgres::QueryOptions opts = {}) const;
  // ErrNoSecret when the account has none.
  boost::asio::awaitable<util::Result<std::string>> GetSecret(
      std::int64_t user_id, postgres::QueryOptions opts = {}) const;
  // ErrNoSecret when the account has none.
  boost::asio::awaitable<util::Result<bool>> HasVerified(std::int64_t user_id,
                                                         postgres::QueryOptions opts = {}) const;
  // GetSecret and HasVerified in one round trip, each with the result it has
  // alone.
  struct SecretAndVerified {
    util::Result<std::string> secret;
    util::Result<bool> verified;
  };
  boost::asio::awaitable<SecretAndVerified> GetSecretAndVerified(
      std::int64_t user_id, postgres::QueryOptions opts = {}) const;
  // Records that the code of time step `step` of this secret was accepted:
  // true only when the account still holds the secret and no code of that
  // step or a later one was accepted before. One conditional statement, so a
  // code cannot be used twice however many requests race.
  boost::asio::awaitable<util::Result<bool>> AcceptStep(std::int64_t user_id, std::string secret,
                                                        std::int64_t step,
                                                        postgres::QueryOptions opts = {}) const;
  // Succeeds without a change when the account has no secret.
  boost::asio::awaitable<util::Result<void>> MarkVerified(std::int64_t user_id,
                                                          postgres::QueryOptions opts = {}) const;

  // Puts a secret whose first code (of time step `step`) has already been
  // checked in place of any earlier one, verified, in one statement: the old
  // secret works until then, and that code is not taken again.
  boost::asio::awaitable<util::Result<void>> Replace(std::int64_t user_id, std::string secret,
                                                     std::int64_t step,
                                                     postgres::QueryOptions opts = {}) const;

  enum class Removal { kRemoved, kNotFound, kLastFactor };
  // Deletes the account's secret unless it is a verified one and the account
  // has no passkey (it would be left without any factor).
  boost::asio::awaitable<util::Result<Removal>> Remove(std::int64_t user_id,
                                                       postgres::QueryOptions opts = {}) const;

 private:
  std::shared_ptr<postgres::Pool> pool_;
};

inline Store NewStore(std::shared_ptr<postgres::Pool> pool) { return Store(std::move(pool)); }

}  // namespace totp
