// What the operator command reads and changes: invitations, accounts, their
// factors and sessions. Every change writes its audit row (type "admin_...",
// address "local") in the same statement, so a change is never unrecorded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A group (a row of roles) and how many accounts hold it.
struct GroupRow {
  std::string name;
  std::int64_t members = 0;
};

// Group names: 1 to 64 lower-case letters, digits, "-" and "_". Errors say
// what is wrong with the name.
util::Result<void> ValidateGroupName(std::string_view name);

// The group every account is given when it becomes active; it stays.
inline constexpr std::string_view kBuiltInGroup = "player";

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

  // Groups by name with their member counts.
  boost::asio::awaitable<util::Result<std::vector<GroupRow>>> Groups(
      postgres::QueryOptions opts = {}) const;
  // The accounts in the group by id; nullopt when there is no such group.
  boost::asio::awaitable<util::Result<std::optional<std::vector<Holder>>>> Members(
      std::string name, postgres::QueryOptions opts = {}) const;
  // false: the group already exists (nothing changed, nothing recorded).
  boost::asio::awaitable<util::Result<bool>> AddGroup(std::string name,
                                                      postgres::QueryOptions opts = {}) const;
  // Deletes the group and every membership of it, and the invitations' claims
  // to it. kBuiltIn and kNoGroup change nothing.
  enum class Removal { kRemoved, kNoGroup, kBuiltIn };
  struct Removed {
    Removal outcome = Removal::kNoGroup;
    std::int64_t members = 0;  // what it had before
  };
  boost::asio::awaitable<util::Result<Removed>> RemoveGroup(std::string name,
                                                            postgres::QueryOptions opts = {}) const;
  // Gives or takes one account's membership; kNoGroup and kUnchanged (already
  // a member, or not one) change nothing and record nothing.
  enum class Membership { kChanged, kUnchanged, kNoGroup };
  boost::asio::awaitable<util::Result<Membership>> Grant(std::int64_t user_id, std::string name,
                                                         postgres::QueryOptions opts = {}) const;
  boost::asio::awaitable<util::Result<Membership>> Revoke(std::int64_t user_id, std::string name,
                                                          postgres::QueryOptions opts = {}) const;

 private:
  std::shared_ptr<postgres::Pool> pool_;
};

}  // namespace admin
