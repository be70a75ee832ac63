/*
 * Issues, checks and redeems registration invitations kept in Postgres. Create mints a random
 * token and stores the invitation with its groups; Lookup reads it back, and Validate adds the
 * consumed and expiry rules without changing anything. Consume marks the invitation used and gives
 * its groups to the matching account. Create and Consume each do their work in a single statement,
 * so it takes effect as a whole or not at all. Consume tests consumed_at again inside its UPDATE,
 * so of two concurrent calls with one token only one hands out the groups.
 */
#include "invite/store.hpp"

#include <limits>

#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace invite {

namespace {

using boost::asio::awaitable;
using postgres::Param;

// 256 random bits, which become 64 hex digits in the token.
constexpr std::size_t kTokenBytes = 32;

// Stores the invitation and its groups only when every group exists, and
// returns the names that do not.
constexpr std::string_view kInsertInvite =
    "WITH wanted AS (SELECT DISTINCT unnest($6::text[]) AS name),"
    " missing AS (SELECT name FROM wanted w"
    " WHERE NOT EXISTS (SELECT 1 FROM roles r WHERE r.name = w.name)),"
    " i AS (INSERT INTO registration_invites (token, email, username, created_at, expires_at)"
    " SELECT $1, $2, $3, $4, $5 WHERE NOT EXISTS (SELECT 1 FROM missing) RETURNING token),"
    " g AS (INSERT INTO invitation_groups (token, role_id) SELECT i.token, r.id FROM i, roles r"
    " WHERE r.name IN (SELECT name FROM wanted)) "
    "SELECT name FROM missing ORDER BY name";
// ScanInvite reads these columns by position, so a change of their order must be made in both
// places.
constexpr std::string_view kInviteByToken =
    "SELECT token, email, username, created_at, expires_at, consumed_at "
    "FROM registration_invites WHERE token = $1";
// The account is the one the gateway made from the invitation: its username
// exactly, and its address as normalised (lower case, no surrounding blanks);
// an account that matches only one of them is someone else's.
constexpr std::string_view kConsumeInvite =
    "WITH c AS (UPDATE registration_invites SET consumed_at = COALESCE(consumed_at, now())"
    " WHERE token = $1 AND consumed_at IS NULL RETURNING token, email, username) "
    "INSERT INTO user_roles (user_id, role_id) SELECT u.id, g.role_id FROM c"
    " JOIN users u ON u.username = c.username"
    " AND lower(u.email) = lower(btrim(c.email, E' \\t\\n\\x0b\\f\\r'))"
    " JOIN invitation_groups g ON g.token = c.token ON CONFLICT DO NOTHING";

util::Result<Invite> ScanInvite(const postgres::Row& row) {
  Invite inv;
  // Pairs each text column with the field it fills; the first unreadable one ends the scan with
  // its error.
  for (auto [col, field] :
       {std::pair{0, &inv.token}, std::pair{1, &inv.email}, std::pair{2, &inv.username}}) {
    auto v = row.Text(col);
    if (!v) return util::Fail(v.error());
    *field = std::move(*v);
  }
  auto created = row.Time(3);
  if (!created) return util::Fail(created.error());
  inv.created_at = *created;
  auto expires = row.Time(4);
  if (!expires) return util::Fail(expires.error());
  inv.expires_at = *expires;
  // consumed_at is NULL until the invitation is used, hence the optional read.
  auto consumed = row.OptTime(5);
  if (!consumed) return util::Fail(consumed.error());
  inv.consumed_at = *consumed;
  return inv;
}

}  // namespace

// Adds validity to created but stops at the ends of the clock's range, because overflow of the
// signed count would be undefined. The counts are compared as plain integers, so util::Time has to
// tick in nanoseconds.
util::Time AddValidity(util::Time created, std::chrono::nanoseconds validity) {
  using std::chrono::microseconds;
  const auto since_epoch = created.time_since_epoch().count();
  const auto add = validity.count();
  using Limits = std::numeric_limits<std::int64_t>;
  // The limits are whole microseconds so that they survive a round trip
  // through a timestamp column.
  if (add > 0 && since_epoch > Limits::max() - add) {
    // The test subtracts instead of adding, so it can't overflow itself: with created 5 below the
    // maximum and add 10, max - 10 is less than created and the sum is cut off here.
    return std::chrono::floor<microseconds>(util::Time::max());
  }
  if (add < 0 && since_epoch < Limits::min() - add) {
    // Rounded up, not down: the minimum lies at -9223372036854775.808 microseconds, and the next
    // whole one below it no longer fits in 64 bits of nanoseconds.
    return std::chrono::ceil<microseconds>(util::Time::min());
  }
  return created + validity;
}

util::Result<MintedToken> MintToken(std::chrono::nanoseconds validity) {
  auto raw = util::RandomBytes(kTokenBytes);
  if (!raw) return util::Fail(std::move(raw.error()).Wrap("generate token"));
  MintedToken m;
  m.token = util::HexEncode(*raw);
  // Postgres timestamps hold microseconds, so finer digits are dropped now and the stored times
  // equal these.
  m.created = std::chrono::floor<std::chrono::microseconds>(util::Clock::now());
  // Floored again because validity may carry nanoseconds: 1500 ns gives an expiry 1 microsecond
  // after created.
  m.expires = std::chrono::floor<std::chrono::microseconds>(AddValidity(m.created, validity));
  return m;
}

// The strings come by value so that they live in the coroutine's frame while the query is pending.
awaitable<util::Result<Store::Created>> Store::Create(std::string email, std::string username,
                                                      std::vector<std::string> groups,
                                                      std::chrono::nanoseconds validity,
                                                      postgres::QueryOptions opts) const {
  auto minted = MintToken(validity);
  if (!minted) co_return util::Fail(std::move(minted.error()));
  std::string token = std::move(minted->token);
  const util::Time created = minted->created;
  const util::Time expires = minted->expires;
  // Position decides the placeholder, from token as $1 to groups as $6. The token is copied, not
  // moved, as it is still needed for the result.
  postgres::Params params{
      Param::Text(token),   Param::Text(std::move(email)), Param::Text(std::move(username)),
      Param::Time(created), Param::Time(expires),          Param::TextArray(groups)};
  auto rows = co_await pool_->Query(kInsertInvite, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("insert invite"));
  Created out;
  // Each row names a group that doesn't exist. If groups are "a" and "b" and only "a" is in roles,
  // the single row is "b" and nothing was stored. An empty list yields no rows and an invitation
  // without groups.
  for (int i = 0; i < rows->size(); ++i) {
    auto name = (*rows)[i].Text(0);
    if (!name) co_return util::Fail(std::move(name.error()).Wrap("insert invite"));
    out.unknown_groups.push_back(std::move(*name));
  }
  // The token is handed out only when the invitation was stored.
  if (out.unknown_groups.empty()) out.token = std::move(token);
  co_return out;
}

// Consumed and expired invitations are returned as well; Validate is the one to turn them down.
awaitable<util::Result<Invite>> Store::Lookup(std::string token,
                                              postgres::QueryOptions opts) const {
  postgres::Params params{Param::Text(std::move(token))};
  auto rows = co_await pool_->Query(kInviteByToken, std::move(params), opts);
  // No row, a failed query and an unreadable row are all "not found": the
  // callers answer them alike.
  if (!rows || rows->empty()) co_return util::Fail(ErrNotFound);
  auto inv = ScanInvite((*rows)[0]);
  if (!inv) co_return util::Fail(ErrNotFound);
  co_return std::move(*inv);
}

awaitable<util::Result<Invite>> Store::Validate(std::string token,
                                                postgres::QueryOptions opts) const {
  auto inv = co_await Lookup(std::move(token), opts);
  if (!inv) co_return inv;
  // Tested before the expiry, so an invitation both used and out of date reports ErrConsumed.
  if (inv->consumed_at) co_return util::Fail(ErrConsumed);
  // The expiry instant itself still counts as valid. Both times come from the application's clock,
  // not the database's.
  if (util::Clock::now() > inv->expires_at) co_return util::Fail(ErrExpired);
  co_return inv;
}

// Only a failed query is an error. An unknown or already consumed token updates no row, and a role
// the account already has is skipped by ON CONFLICT; both end in success. Postgres runs the UPDATE
// in the WITH part to its end even if the join finds no account.
awaitable<util::Result<void>> Store::Consume(std::string token, postgres::QueryOptions opts) const {
  postgres::Params params{Param::Text(std::move(token))};
  auto n = co_await pool_->Exec(kConsumeInvite, std::move(params), opts);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap("consume invite"));
  co_return util::Result<void>{};
}

}  // namespace invite
