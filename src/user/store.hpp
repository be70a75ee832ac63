// Accounts, their roles and their passkey credentials in PostgreSQL.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "postgres/pool.hpp"
#include "user/credential.hpp"
#include "user/user.hpp"
#include "util/error.hpp"

namespace user {

// Every operation runs one statement on the shared pool; the deadline of the
// last argument is the caller's cancellation. Failures come back wrapped with
// the operation's step ("get user: ..."); the store never logs and never
// retries. Arguments are taken by value because the coroutines may outlive
// the caller's temporaries.
class Store {
 public:
  // The pool is shared with the other stores and is not closed by this one.
  explicit Store(std::shared_ptr<postgres::Pool> pool) : pool_(std::move(pool)) {}

  // Inserts a pending account with a new random WebAuthn handle; the e-mail
  // address is normalised here, the username is stored as given (callers
  // validate it first). A taken address, name or handle gives ErrConflict.
  boost::asio::awaitable<util::Result<User>> Create(std::string email, std::string username,
                                                    postgres::QueryOptions opts = {}) const;

  // Lookups; no row gives ErrNotFound. GetByEmail normalises its argument.
  boost::asio::awaitable<util::Result<User>> Get(std::int64_t id,
                                                 postgres::QueryOptions opts = {}) const;
  boost::asio::awaitable<util::Result<User>> GetByEmail(std::string email,
                                                        postgres::QueryOptions opts = {}) const;
  boost::asio::awaitable<util::Result<User>> GetByHandle(std::string handle,
                                                         postgres::QueryOptions opts = {}) const;

  // An account and its passkeys read in one round trip: the look-up of
  // GetByEmail (or GetByHandle) and the list of ListCredentials, each with
  // the result and error it has on its own. The credentials are selected
  // through the same key, so they are those of the account found.
  struct WithCredentials {
    util::Result<User> account;
    util::Result<std::vector<Credential>> credentials;
  };
  boost::asio::awaitable<WithCredentials> GetByEmailWithCredentials(
      std::string email, postgres::QueryOptions opts = {}) const;
  boost::asio::awaitable<WithCredentials> GetByHandleWithCredentials(
      std::string handle, postgres::QueryOptions opts = {}) const;

  // Changes that do not look at the rows touched: an unknown account is a
  // silent success.
  boost::asio::awaitable<util::Result<void>> SetStatus(std::int64_t id, Status status,
                                                       postgres::QueryOptions opts = {}) const;
  boost::asio::awaitable<util::Result<void>> UpdateLastLogin(
      std::int64_t id, postgres::QueryOptions opts = {}) const;

  // Role names in ascending order; empty when the account holds none.
  boost::asio::awaitable<util::Result<std::vector<std::string>>> Roles(
      std::int64_t id, postgres::QueryOptions opts = {}) const;
  // Gives a role by name; a role already held, or a name without a roles row,
  // inserts nothing and is no error.
  boost::asio::awaitable<util::Result<void>> AssignRole(std::int64_t id, std::string role,
                                                        postgres::QueryOptions opts = {}) const;

  // The account's passkeys in the order the database returns them. Only the
  // stored parts of each record are filled; the rest stays empty.
  boost::asio::awaitable<util::Result<std::vector<Credential>>> ListCredentials(
      std::int64_t id, postgres::QueryOptions opts = {}) const;
  // A credential id that is already stored, for any account, gives ErrConflict.
  boost::asio::awaitable<util::Result<void>> AddCredential(std::int64_t id, Credential cred,
                                                           postgres::QueryOptions opts = {}) const;
  // Records a successful sign-in with the credential: its counter, its
  // backup state and the time of use. Matches on credential and account.
  boost::asio::awaitable<util::Result<void>> UpdateCredential(
      std::int64_t id, Credential cred, postgres::QueryOptions opts = {}) const;
  // UpdateCredential and UpdateLastLogin as statements of a caller's batch,
  // each with its result reported as the call reports it.
  static postgres::Statement UpdateCredentialStatement(std::int64_t id, Credential cred);
  static util::Result<void> UpdateCredentialResult(const util::Result<postgres::Rows>& r);
  static postgres::Statement UpdateLastLoginStatement(std::int64_t id);
  static util::Result<void> UpdateLastLoginResult(const util::Result<postgres::Rows>& r);
  boost::asio::awaitable<util::Result<std::int64_t>> CountCredentials(
      std::int64_t id, postgres::QueryOptions opts = {}) const;

  // Moves a pending account to active and returns the status the account has
  // afterwards: active stays, disabled stays disabled, and only pending
  // ever changes. An unknown account gives ErrNotFound. Errors: "activate: ...".
  boost::asio::awaitable<util::Result<Status>> Activate(std::int64_t id,
                                                        postgres::QueryOptions opts = {}) const;

  // What the account page shows of each passkey, oldest first.
  // Errors: "list credential details: ...".
  boost::asio::awaitable<util::Result<std::vector<CredentialInfo>>> ListCredentialInfo(
      std::int64_t id, postgres::QueryOptions opts = {}) const;
  // Names one of the account's passkeys; false when the account has no
  // credential with that id. Errors: "rename credential: ...".
  boost::asio::awaitable<util::Result<bool>> RenameCredential(
      std::int64_t id, std::string cred_id, std::string name,
      postgres::QueryOptions opts = {}) const;
  // Deletes one of the account's passkeys unless it is the last factor
  // (no other passkey and no verified authenticator app). The check and the
  // delete are one statement. Errors: "remove credential: ...".
  boost::asio::awaitable<util::Result<Removal>> RemoveCredential(
      std::int64_t id, std::string cred_id, postgres::QueryOptions opts = {}) const;

  // Locks the account row for the rest of the caller's transaction (opts.tx):
  // changes to an account's factors, status or sessions take it first, so
  // they run one after another, and a sign-in (which takes it in share mode
  // with its session insert) either finishes before them or sees them. True
  // when the account exists. Errors: "lock account: <cause>".
  boost::asio::awaitable<util::Result<bool>> LockAccount(std::int64_t id,
                                                         postgres::QueryOptions opts) const;

 private:
  std::shared_ptr<postgres::Pool> pool_;
};

// The parameters $1..$10 of a webauthn_credentials insert in the column order
// (id, user_id, public_key, attestation_type, attestation_format, sign_count,
// transports, aaguid, backup_eligible, backup_state), for statements that
// store a credential together with other changes.
util::Result<postgres::Params> CredentialRow(std::int64_t id, Credential cred);

inline Store NewStore(std::shared_ptr<postgres::Pool> pool) { return Store(std::move(pool)); }

}  // namespace user
