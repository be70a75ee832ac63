// Server-side sessions, one `sessions` row each.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "postgres/pool.hpp"
#include "user/user.hpp"
#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace session {

// No live row has the identifier (never issued, expired or revoked alike).
inline const util::ErrorKind ErrNotFound{"session not found"};

// A guarded session insert found the account no longer active or the
// factor it was signed in with gone or replaced.
inline const util::ErrorKind ErrRevoked{"account or factor changed during sign-in"};

// One sessions row; a plain value.
struct Session {
  std::string id;  // 64 lower-case hex characters
  std::int64_t user_id = 0;
  util::Time created_at{};
  util::Time expires_at{};
  std::string ip;          // client address at issue, possibly empty
  std::string user_agent;  // User-Agent at issue, possibly empty
  bool revoked = false;

  bool operator==(const Session&) const = default;
};

// The account behind a live session, as forward authentication needs it.
struct Holder {
  std::int64_t user_id = 0;
  std::string username;
  std::string email;
  user::Status status = user::Status::kOther;
  std::vector<std::string> roles;  // ascending; empty without roles

  bool operator==(const Holder&) const = default;
};

struct SessionAndHolder {
  Session session;
  Holder holder;  // user_id 0 when the session's account row is gone
};

// Holds the process's shared pool, which it neither owns nor closes; safe for
// concurrent use. Never logs.
class Store {
 public:
  explicit Store(std::shared_ptr<postgres::Pool> pool) : pool_(std::move(pool)) {}

  // Inserts the row as given, except that it is never stored revoked.
  // Errors: "insert session: <cause>".
  boost::asio::awaitable<util::Result<void>> Create(Session s,
                                                    postgres::QueryOptions opts = {}) const;
  // Create as one statement of a caller's batch: the insert, and its result
  // reported (and the session counted) as Create does.
  static postgres::Statement CreateStatement(Session s);
  static util::Result<void> CreateResult(const util::Result<postgres::Rows>& r);

  // The factor a sign-in verified. A sign-in's session row goes in only
  // while the account is active and that factor is still the account's: the
  // insert takes a share lock on the account row and the factor's row, so a
  // revocation (disable, a replacing recovery, a removed passkey or app) that
  // runs at the same time either waits for the session and then revokes it,
  // or is seen by the insert, which then inserts nothing.
  struct Guard {
    enum class Factor { kPasskey, kApp };
    Factor factor = Factor::kPasskey;
    std::string value;  // the passkey's raw credential id, or the app secret verified
  };
  // Create as one statement of a caller's batch, guarded as above.
  static postgres::Statement CreateGuardedStatement(Session s, Guard guard);
  // CreateResult for a guarded insert: ErrRevoked when the guard let nothing in.
  static util::Result<void> CreateGuardedResult(const util::Result<postgres::Rows>& r);

  // The live session with this identifier: not revoked and expiring after the
  // database's now(). ErrNotFound otherwise; other errors "get session: <cause>".
  // NULL ip or user_agent come back empty.
  boost::asio::awaitable<util::Result<Session>> Get(std::string id,
                                                    postgres::QueryOptions opts = {}) const;

  // The live sessions of an account, newest first.
  // Errors: "list sessions: <cause>".
  boost::asio::awaitable<util::Result<std::vector<Session>>> ListLive(
      std::int64_t user_id, postgres::QueryOptions opts = {}) const;

  // Marks the live session id of this account revoked. False when no live
  // session of the account has that id (nothing changes then).
  // Errors: "revoke session: <cause>".
  boost::asio::awaitable<util::Result<bool>> Revoke(std::int64_t user_id, std::string id,
                                                    postgres::QueryOptions opts = {}) const;

  // Marks every live session of the account revoked; returns how many.
  // Errors: "revoke sessions: <cause>".
  boost::asio::awaitable<util::Result<std::int64_t>> RevokeAll(
      std::int64_t user_id, postgres::QueryOptions opts = {}) const;
  // Marks revoked the live sessions of the account that were opened with the
  // factor (a passkey by its id; for the app, value is not used), except the
  // session keep; returns how many. Errors: "revoke sessions: <cause>".
  boost::asio::awaitable<util::Result<std::int64_t>> RevokeOpenedWith(
      std::int64_t user_id, Guard factor, std::string keep, postgres::QueryOptions opts = {}) const;

  // The account and roles of the live session with this identifier, in one
  // statement (the same liveness test as Get). ErrNotFound when the session
  // is not live; a live session whose account no longer exists gives an
  // empty Holder (user_id 0, no status). Other errors
  // "get session holder: <cause>".
  boost::asio::awaitable<util::Result<Holder>> GetHolder(std::string id,
                                                         postgres::QueryOptions opts = {}) const;

  // The live session and its holder in one statement: Get and GetHolder in a
  // single round trip. Errors as Get ("get session with holder: <cause>").
  boost::asio::awaitable<util::Result<SessionAndHolder>> GetWithHolder(
      std::string id, postgres::QueryOptions opts = {}) const;

 private:
  std::shared_ptr<postgres::Pool> pool_;
};

inline Store NewStore(std::shared_ptr<postgres::Pool> pool) { return Store(std::move(pool)); }

}  // namespace session
