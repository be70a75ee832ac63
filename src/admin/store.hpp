// What the operator command reads and changes: invitations, accounts, their
// factors and sessions. Every change writes its audit row (type "admin_...",
// address "local") in the same statement, so a change is never unrecorded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "postgres/pool.hpp"
#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace admin {

struct InviteRow {
  std::string token;  // the whole token; callers show only its start
  std::string email;
  std::string username;
  util::Time created_at{};
  util::Time expires_at{};
  std::string state;  // "pending", "used", "expired"
};

struct UserRow {
  std::int64_t id = 0;
  std::string email;
  std::string username;
  std::string status;
  std::vector<std::string> roles;
  std::int64_t passkeys = 0;
  bool app = false;  // a verified authenticator app
  std::optional<util::Time> last_login_at;
};

struct CredentialRow {
  std::string id;    // raw bytes
  std::string name;  // empty when the credential has none
  util::Time created_at{};
  std::optional<util::Time> last_used_at;
  bool backup_eligible = false;
  bool backup_state = false;
};

struct AppRow {
  bool verified = false;
  util::Time created_at{};
};

struct SessionRow {
  std::string id;
  util::Time created_at{};
  util::Time expires_at{};
  std::string ip;
  std::string user_agent;
};

struct AuditRow {
  util::Time at{};
  std::string type;
  bool ok = false;
  std::string detail;
  std::string ip;
};

// The account whose address or username an invitation would collide with.
struct Holder {
  std::int64_t id = 0;
  std::string email;
  std::string username;
  std::string status;
};

class Store {
 public:
  explicit Store(std::shared_ptr<postgres::Pool> pool) : pool_(std::move(pool)) {}

  // Newest first; all=false keeps only those still usable.
  boost::asio::awaitable<util::Result<std::vector<InviteRow>>> Invites(
      bool all, postgres::QueryOptions opts = {}) const;
  // Ends the given pending invitations (they stay, expired as of now) and
  // writes one audit row; returns how many ended. Errors: "withdraw invites: ...".
  boost::asio::awaitable<util::Result<std::int64_t>> WithdrawInvites(
      std::vector<std::string> tokens, std::string email, postgres::QueryOptions opts = {}) const;

  // By id; status empty for every account.
  boost::asio::awaitable<util::Result<std::vector<UserRow>>> Users(
      std::string status, postgres::QueryOptions opts = {}) const;
  boost::asio::awaitable<util::Result<std::vector<CredentialRow>>> Credentials(
      std::int64_t user_id, postgres::QueryOptions opts = {}) const;
  boost::asio::awaitable<util::Result<std::optional<AppRow>>> App(
      std::int64_t user_id, postgres::QueryOptions opts = {}) const;
  // Not revoked and not expired, oldest first.
  boost::asio::awaitable<util::Result<std::vector<SessionRow>>> LiveSessions(
      std::int64_t user_id, postgres::QueryOptions opts = {}) const;
  // The account's newest audit rows, newest first.
  boost::asio::awaitable<util::Result<std::vector<AuditRow>>> Audit(
      std::int64_t user_id, int limit, postgres::QueryOptions opts = {}) const;

  // An active or disabled account that holds this normalised address or this
  // case-folded username; nullopt when none does.
  boost::asio::awaitable<util::Result<std::optional<Holder>>> HolderOf(
      std::string email, std::string username_ci, postgres::QueryOptions opts = {}) const;

  // Sets "disabled" and revokes every live session; returns how many.
  boost::asio::awaitable<util::Result<std::int64_t>> Disable(
      std::int64_t user_id, postgres::QueryOptions opts = {}) const;
  // A disabled account becomes "active" (with the role "player") when its
  // passkeys plus a verified app reach threshold, else "pending"; returns the
  // new status. Any other status is left alone and returned with ok=false.
  struct Enabled {
    bool ok = false;
    std::string status;
  };
  boost::asio::awaitable<util::Result<Enabled>> Enable(std::int64_t user_id, std::int64_t threshold,
                                                       postgres::QueryOptions opts = {}) const;
  // Each returns how many rows went (0: nothing matched, nothing recorded).
  boost::asio::awaitable<util::Result<std::int64_t>> RemoveCredential(
      std::int64_t user_id, std::string id, postgres::QueryOptions opts = {}) const;
  boost::asio::awaitable<util::Result<std::int64_t>> RemoveApp(
      std::int64_t user_id, postgres::QueryOptions opts = {}) const;
  boost::asio::awaitable<util::Result<std::int64_t>> RevokeSessions(
      std::int64_t user_id, std::vector<std::string> ids, postgres::QueryOptions opts = {}) const;

 private:
  std::shared_ptr<postgres::Pool> pool_;
};

}  // namespace admin
