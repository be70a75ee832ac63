// Registration invitations in PostgreSQL: created by the invite command,
// checked and consumed by the gateway's registration steps.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "postgres/pool.hpp"
#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace invite {

inline const util::ErrorKind ErrNotFound{"invite not found"};
inline const util::ErrorKind ErrConsumed{"invite already consumed"};
inline const util::ErrorKind ErrExpired{"invite expired"};

// One row of registration_invites.
struct Invite {
  std::string token;     // 64 lower-case hex characters
  std::string email;     // as given to the invite command, not normalised
  std::string username;  // as given to the invite command
  util::Time created_at{};
  util::Time expires_at{};
  std::optional<util::Time> consumed_at;  // unset until used
};

class Store {
 public:
  // The pool is not owned: the gateway's shared pool or the command's own.
  explicit Store(std::shared_ptr<postgres::Pool> pool) : pool_(std::move(pool)) {}

  // Stores a new invitation valid for `validity` from now (zero or negative
  // gives one that is expired from the start), with the groups its account
  // is to be given. When a group does not exist nothing is stored and the
  // token is empty. Errors: "generate token: ...", "insert invite: ...".
  struct Created {
    std::string token;
    std::vector<std::string> unknown_groups;  // in name order
  };
  boost::asio::awaitable<util::Result<Created>> Create(std::string email, std::string username,
                                                       std::vector<std::string> groups,
                                                       std::chrono::nanoseconds validity,
                                                       postgres::QueryOptions opts = {}) const;

  // The invitation whatever its state; ErrNotFound as in Validate.
  boost::asio::awaitable<util::Result<Invite>> Lookup(std::string token,
                                                      postgres::QueryOptions opts = {}) const;

  // The invitation if it can still be used. ErrConsumed wins over ErrExpired;
  // it stays valid up to and including its expiry instant. A row that cannot
  // be read for any reason, a database failure included, is ErrNotFound.
  boost::asio::awaitable<util::Result<Invite>> Validate(std::string token,
                                                        postgres::QueryOptions opts = {}) const;

  // Marks the invitation used unless it already is, and gives its groups to
  // the account it registered (the one with its username and address); an
  // unknown token or a second use changes nothing and is no error. Called in
  // the transaction that stores the account's first factor, so the groups
  // come with that factor; they open nothing before the account is active.
  // Errors: "consume invite: ...".
  boost::asio::awaitable<util::Result<void>> Consume(std::string token,
                                                     postgres::QueryOptions opts = {}) const;

 private:
  std::shared_ptr<postgres::Pool> pool_;
};

inline Store NewStore(std::shared_ptr<postgres::Pool> pool) { return Store(std::move(pool)); }

// created + validity, held at the latest representable instant instead of
// overflowing (a validity of centuries then still means "valid for centuries").
util::Time AddValidity(util::Time created, std::chrono::nanoseconds validity);

// A new link token (64 hex characters) and its lifetime from now, both
// instants in whole microseconds, the database's precision, so that what is
// stored is exactly them and a zero validity is expired from the start.
struct MintedToken {
  std::string token;
  util::Time created;
  util::Time expires;
};
// Errors: "generate token: ...".
util::Result<MintedToken> MintToken(std::chrono::nanoseconds validity);

}  // namespace invite
