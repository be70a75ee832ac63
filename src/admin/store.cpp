/*
 * Runs the operator's look-ups and changes of accounts, invitations, sessions and groups as SQL
 * over one pool. List and Count do the shared work of running a statement and turning its rows
 * into values, with the step's name put on errors. Each change writes its audit row within the
 * same statement, so neither is stored without the other, and a change that matches no row leaves
 * no audit row. Disable, RemoveCredential and RemoveApp go through Lock, then the change, then
 * Commit, in that order. The reading lambdas use column positions, so a SELECT list and its lambda
 * have to change together.
 */
#include "admin/store.hpp"

#include "util/encoding.hpp"

namespace admin {

namespace {

using boost::asio::awaitable;
using postgres::Param;

// The audit row of a change: the account, the type, and the detail; the
// address of the operator's own machine and the command as its agent.
#define ADMIN_AUDIT(user, type, detail)                                  \
  "INSERT INTO auth_events (user_id, type, ip, user_agent, ok, detail) " \
  "SELECT " user ", '" type "', 'local', 'tarnhold-admin', true, " detail

// With $1 true every invitation is listed, otherwise just the pending ones. The CASE tests
// consumed_at first, so an invitation that was used and has since passed its expiry shows as used.
// The token settles the order of rows created at the same moment.
constexpr std::string_view kInvites =
    "SELECT token, email, username, created_at, expires_at,"
    " CASE WHEN consumed_at IS NOT NULL THEN 'used'"
    " WHEN expires_at < now() THEN 'expired' ELSE 'pending' END "
    "FROM registration_invites WHERE $1::boolean OR (consumed_at IS NULL AND expires_at >= now()) "
    "ORDER BY created_at DESC, token";

// "expires_at = now()" ends it: the gateway's check (now after expiry) then fails.
constexpr std::string_view kWithdrawInvites =
    "WITH ended AS (UPDATE registration_invites SET expires_at = now()"
    " WHERE token = ANY($1::text[]) AND consumed_at IS NULL AND expires_at >= now()"
    " RETURNING 1),"
    " a AS (" ADMIN_AUDIT("NULL::bigint", "admin_invite_withdraw",
                          "'invitations withdrawn for ' || $2::text || ': ' || count(*)")
    " FROM ended HAVING count(*) > 0) SELECT count(*) FROM ended";

// Roles, passkeys and the app are subqueries and not joins, so an account stays one row: with two
// roles and three passkeys, joins would give six rows and wrong counts. array_agg over no rows
// gives NULL, which COALESCE turns into an empty array.
constexpr std::string_view kUsers =
    "SELECT u.id, u.email, u.username, u.status,"
    " COALESCE((SELECT array_agg(r.name ORDER BY r.name) FROM user_roles ur"
    " JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = u.id), '{}'::text[]),"
    " (SELECT count(*) FROM webauthn_credentials c WHERE c.user_id = u.id),"
    " EXISTS (SELECT 1 FROM totp_secrets t WHERE t.user_id = u.id AND t.verified),"
    " u.last_login_at "
    "FROM users u WHERE $1::text = '' OR u.status = $1::text ORDER BY u.id";

// The name, where the table has such a column, through the row's JSON form.
constexpr std::string_view kCredentials =
    "SELECT c.id, COALESCE(to_jsonb(c) ->> 'name', ''), c.created_at, c.last_used_at,"
    " c.backup_eligible, c.backup_state "
    "FROM webauthn_credentials c WHERE c.user_id = $1 ORDER BY c.created_at, c.id";

// There is no filter on verified, so a set-up that was begun but not confirmed is returned too,
// with the flag false.
constexpr std::string_view kApp =
    "SELECT verified, created_at FROM totp_secrets WHERE user_id = $1";

// Live means not revoked and not yet expired by the database's clock, the same test that kDisable
// uses to pick the sessions it revokes.
constexpr std::string_view kLiveSessions =
    "SELECT id, created_at, expires_at, COALESCE(ip, ''), COALESCE(user_agent, '') "
    "FROM sessions WHERE user_id = $1 AND NOT revoked AND expires_at > now() "
    "ORDER BY created_at, id";

// The descending order is applied before the LIMIT, so the rows kept are those with the highest
// ids.
constexpr std::string_view kAudit =
    "SELECT created_at, type, ok, detail, ip FROM auth_events WHERE user_id = $1 "
    "ORDER BY id DESC LIMIT $2";

// The e-mail and the username may belong to two different accounts. The lowest id then wins: if
// the e-mail matches account 7 and the username account 3, account 3 is returned. Pending accounts
// do not count as holders.
constexpr std::string_view kHolder =
    "SELECT id, email, username, status FROM users "
    "WHERE (email = $1 OR username_ci = $2) AND status <> 'pending' ORDER BY id LIMIT 1";

// The parts of the statement share one snapshot and cannot see each other's table changes, so they
// pass results on through RETURNING: s revokes only if u found the account, and the audit row
// counts the rows of s. The result is the number of sessions revoked, which is 0 both for an
// unknown account and for one without live sessions.
constexpr std::string_view kDisable =
    "WITH u AS (UPDATE users SET status = 'disabled' WHERE id = $1::bigint RETURNING id),"
    " s AS (UPDATE sessions SET revoked = true WHERE user_id = $1::bigint AND NOT revoked"
    " AND expires_at > now() AND EXISTS (SELECT 1 FROM u) RETURNING 1),"
    " a AS (" ADMIN_AUDIT("id", "admin_disable",
                          "'account disabled; sessions revoked: ' || (SELECT count(*) FROM "
                          "s)") " FROM u) SELECT count(*) FROM s";

// Factors counted as the activation rule counts them.
constexpr std::string_view kEnable =
    "WITH f AS (SELECT (SELECT count(*) FROM webauthn_credentials WHERE user_id = $1::bigint)"
    " + (SELECT count(*) FROM totp_secrets WHERE user_id = $1::bigint AND verified) AS n),"
    " u AS (UPDATE users SET status = CASE WHEN (SELECT n FROM f) >= $2::bigint"
    " THEN 'active' ELSE 'pending' END WHERE id = $1::bigint AND status = 'disabled'"
    " RETURNING id, status),"
    " r AS (INSERT INTO user_roles (user_id, role_id) SELECT u.id, roles.id FROM u, roles"
    " WHERE u.status = 'active' AND roles.name = 'player' ON CONFLICT DO NOTHING),"
    " a AS (" ADMIN_AUDIT("id", "admin_enable", "'account enabled; status ' || status")
    " FROM u) "
    "SELECT (SELECT status FROM u), (SELECT status FROM users WHERE id = $1::bigint)";

// A removed passkey or app takes the live sessions it opened with it.
constexpr std::string_view kRemoveCredential =
    "WITH d AS (DELETE FROM webauthn_credentials WHERE user_id = $1::bigint AND id = $2::bytea"
    " RETURNING user_id),"
    " s AS (UPDATE sessions SET revoked = true WHERE user_id = $1::bigint"
    " AND credential_id = $2::bytea AND NOT revoked AND expires_at > now()"
    " AND EXISTS (SELECT 1 FROM d)) " ADMIN_AUDIT("user_id", "admin_credential_remove",
                                                  "'passkey removed: ' || $3::text") " FROM d";

// Only sessions marked by_app are revoked; those opened with a passkey stay. The outer statement
// is the INSERT of the audit row, fed from d, so its affected-row count is also the number of
// secrets deleted.
constexpr std::string_view kRemoveApp =
    "WITH d AS (DELETE FROM totp_secrets WHERE user_id = $1::bigint RETURNING user_id),"
    " s AS (UPDATE sessions SET revoked = true WHERE user_id = $1::bigint AND by_app"
    " AND NOT revoked AND expires_at > now() AND EXISTS (SELECT 1 FROM d)) " ADMIN_AUDIT(
        "user_id", "admin_totp_remove", "'authenticator app removed'") " FROM d";

// An aggregate without GROUP BY gives one row even over no input, so HAVING is what stops an audit
// row saying that 0 sessions were revoked. The test on user_id keeps another account's session
// untouched if its id is in the list. Expiry is not tested, so an expired session that was not yet
// revoked is counted as well.
constexpr std::string_view kRevokeSessions =
    "WITH s AS (UPDATE sessions SET revoked = true WHERE user_id = $1::bigint"
    " AND id = ANY($2::text[]) AND NOT revoked RETURNING 1),"
    " a AS (" ADMIN_AUDIT(
        "$1::bigint", "admin_sessions_revoke",
        "'sessions revoked: ' || count(*)") " FROM s HAVING count(*) > 0) SELECT count(*) FROM s";

// The left joins keep a group that has no members, and count(u.id) skips the NULL such a group
// gets, giving 0 where count(*) would give 1.
constexpr std::string_view kGroups =
    "SELECT r.name, count(u.id) FROM roles r LEFT JOIN user_roles ur ON ur.role_id = r.id"
    " LEFT JOIN users u ON u.id = ur.user_id GROUP BY r.name ORDER BY r.name";

// One row per member, or one row of id 0 for a group without any; no row
// when there is no such group.
constexpr std::string_view kMembers =
    "SELECT COALESCE(u.id, 0), COALESCE(u.email, ''), COALESCE(u.username, ''),"
    " COALESCE(u.status, '') FROM roles r LEFT JOIN user_roles ur ON ur.role_id = r.id"
    " LEFT JOIN users u ON u.id = ur.user_id WHERE r.name = $1 ORDER BY u.id NULLS FIRST";

// NOT EXISTS first: a conflict would use up a number of the identity.
constexpr std::string_view kAddGroup =
    "WITH g AS (INSERT INTO roles (name) SELECT $1::text"
    " WHERE NOT EXISTS (SELECT 1 FROM roles WHERE name = $1::text)"
    " ON CONFLICT DO NOTHING RETURNING id),"
    " a AS (" ADMIN_AUDIT("NULL::bigint", "admin_group_add",
                          "'group added: ' || $1::text") " FROM g) SELECT count(*) FROM g";

// The members are counted in the statement's snapshot, before the cascade.
constexpr std::string_view kRemoveGroup =
    "WITH r AS (SELECT id FROM roles WHERE name = $1::text AND name <> $2::text),"
    " m AS (SELECT count(*) AS n FROM user_roles ur JOIN users u ON u.id = ur.user_id"
    " WHERE ur.role_id IN (SELECT id FROM r)),"
    " d AS (DELETE FROM roles WHERE id IN (SELECT id FROM r) RETURNING id),"
    " a AS (" ADMIN_AUDIT("NULL::bigint", "admin_group_remove",
                          "'group removed: ' || $1::text || '; members: ' || (SELECT n FROM m)")
    " FROM d) "
    "SELECT (SELECT count(*) FROM d), (SELECT n FROM m),"
    " EXISTS (SELECT 1 FROM roles WHERE name = $1::text)";

// The pair of counts tells three outcomes apart: 0 and 0 when there is no such group, 1 and 0 when
// the account was already a member, 1 and 1 when the row was added. ChangeMembership reads them in
// this order. A conflict returns no row from g, so a repeated grant is not audited.
constexpr std::string_view kGrant =
    "WITH r AS (SELECT id FROM roles WHERE name = $2::text),"
    " g AS (INSERT INTO user_roles (user_id, role_id) SELECT $1::bigint, id FROM r"
    " ON CONFLICT DO NOTHING RETURNING 1),"
    " a AS (" ADMIN_AUDIT("$1::bigint", "admin_group_grant", "'group granted: ' || $2::text")
    " FROM g) SELECT (SELECT count(*) FROM r), (SELECT count(*) FROM g)";

// Returns the same pair as kGrant, so both share one reader: 1 and 0 here means that the group
// exists but the account was not in it.
constexpr std::string_view kRevoke =
    "WITH r AS (SELECT id FROM roles WHERE name = $2::text),"
    " d AS (DELETE FROM user_roles WHERE user_id = $1::bigint AND role_id IN (SELECT id FROM r)"
    " RETURNING 1),"
    " a AS (" ADMIN_AUDIT("$1::bigint", "admin_group_revoke", "'group revoked: ' || $2::text")
    " FROM d) SELECT (SELECT count(*) FROM r), (SELECT count(*) FROM d)";

#undef ADMIN_AUDIT

// Taken before a change of an account's status or factors, in the change's
// transaction: a sign-in running at the same time holds this row in share
// mode until its session row is in, so the change's statement, which starts
// only once the lock is granted, sees (and revokes) that session; a sign-in
// that comes later waits for the change and then finds it.
constexpr std::string_view kLockAccount = "SELECT 1 FROM users WHERE id = $1 FOR UPDATE";

// Reads every column through one of the typed accessors; the first failure wins.
struct Scan {
  // Borrowed from the loop in List, so a Scan must not outlive the row it reads.
  const postgres::Row& row;
  // Stays empty while the columns read well. The lambdas do not look at it; List does, once the
  // lambda has returned.
  std::optional<util::Error> failed;

  // On failure a default value takes the column's place, which lets a lambda build its whole item
  // without testing each read. That item must not be used until failed has been checked. T needs a
  // default constructor for this.
  template <class T>
  T Take(util::Result<T> v) {
    if (!v) {
      if (!failed) failed = v.error();
      return T{};
    }
    return std::move(*v);
  }
  std::string Text(int c) { return Take(row.Text(c)); }
  std::int64_t Int(int c) { return Take(row.Int(c)); }
  bool Bool(int c) { return Take(row.Bool(c)); }
  util::Time Time(int c) { return Take(row.Time(c)); }
  std::optional<util::Time> OptTime(int c) { return Take(row.OptTime(c)); }
};

// Runs a query and reads each row with read(Scan&); errors carry the step.
template <class T, class Read>
awaitable<util::Result<std::vector<T>>> List(postgres::Pool& pool, std::string_view sql,
                                             postgres::Params params, postgres::QueryOptions opts,
                                             std::string_view step, Read read) {
  auto rows = co_await pool.Query(sql, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap(step));
  std::vector<T> out;
  for (int i = 0; i < rows->size(); ++i) {
    const postgres::Row row = (*rows)[i];
    // A new Scan for each row, so failed speaks of this row alone.
    Scan s{row, std::nullopt};
    T item = read(s);
    // One unreadable column fails the whole list; the rows collected so far are dropped and no
    // partial result is returned.
    if (s.failed) co_return util::Fail(s.failed->Wrap(step));
    out.push_back(std::move(item));
  }
  co_return out;
}

// The count a change statement returns; no row means nothing changed.
awaitable<util::Result<std::int64_t>> Count(postgres::Pool& pool, std::string_view sql,
                                            postgres::Params params, postgres::QueryOptions opts,
                                            std::string_view step) {
  auto rows = co_await pool.Query(sql, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap(step));
  if (rows->empty()) co_return std::int64_t{0};
  auto n = (*rows)[0].Int(0);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap(step));
  co_return *n;
}

// A change of one account, in its own transaction (or the caller's when
// opts has one) that holds the lock on the account row.
struct Locked {
  // Null when the caller brought a transaction. Commit tests this to tell whether ending the
  // transaction is its task.
  std::unique_ptr<postgres::Tx> own;
  // The caller's options with tx set to the transaction that holds the lock. The change has to run
  // with these and not with the original options, or it would run outside that transaction.
  postgres::QueryOptions opts;
};

// Opens a transaction if opts has none, then takes the row lock in it. The lock lasts until that
// transaction ends, so the result has to be kept alive across the change and given to Commit.
awaitable<util::Result<Locked>> Lock(postgres::Pool& pool, std::int64_t user_id,
                                     postgres::QueryOptions opts) {
  Locked l{nullptr, opts};
  if (opts.tx == nullptr) {
    auto tx = co_await pool.Begin(opts);
    if (!tx) co_return util::Fail(std::move(tx.error()));
    l.own = std::move(*tx);
    // Moving the Locked out later hands over the owning pointer but does not move the transaction
    // itself, so this raw pointer stays valid.
    l.opts.tx = l.own.get();
  }
  postgres::Params params = {Param::Int(user_id)};
  // An unknown account gives no row and no error here. The change that follows then matches
  // nothing and reports 0.
  auto locked = co_await pool.Query(kLockAccount, std::move(params), l.opts);
  if (!locked) co_return util::Fail(std::move(locked.error()));
  co_return std::move(l);
}

// The change's outcome once its own transaction is committed.
awaitable<util::Result<std::int64_t>> Commit(Locked& l, util::Result<std::int64_t> n) {
  // A failed change is returned without a commit. Under a caller's transaction the count is
  // returned at once, and the change becomes final only when the caller commits.
  if (!n || !l.own) co_return n;
  // A failed commit replaces the count, so a number is never reported for a change that was not
  // stored.
  if (auto committed = co_await l.own->Commit(); !committed) {
    co_return util::Fail(std::move(committed.error()));
  }
  co_return n;
}

// The two counts of a membership change: groups of that name, rows changed.
awaitable<util::Result<Store::Membership>> ChangeMembership(postgres::Pool& pool,
                                                            std::string_view sql,
                                                            std::int64_t user_id, std::string name,
                                                            postgres::QueryOptions opts,
                                                            std::string_view step) {
  // Both statements passed in here take the account as $1 and the group's name as $2.
  postgres::Params params = {Param::Int(user_id), Param::Text(std::move(name))};
  auto rows = co_await List<std::pair<std::int64_t, std::int64_t>>(
      pool, sql, std::move(params), opts, step, [](Scan& s) {
        return std::pair{s.Int(0), s.Int(1)};
      });
  if (!rows) co_return util::Fail(std::move(rows.error()));
  // The group count is tested first, because the second count is 0 as well when the group is
  // missing and would otherwise read as kUnchanged.
  if (rows->empty() || (*rows)[0].first == 0) co_return Store::Membership::kNoGroup;
  co_return (*rows)[0].second > 0 ? Store::Membership::kChanged : Store::Membership::kUnchanged;
}

}  // namespace

// Checks the form of a name only and does not look at the database. "team_2" passes, while "Team"
// fails at its first letter.
util::Result<void> ValidateGroupName(std::string_view name) {
  if (name.empty()) return util::Fail("a group name is empty");
  // The size is in bytes. For a name that passes the loop below this equals the number of
  // characters, since only ASCII is let through.
  if (name.size() > 64) return util::Fail("a group name has at most 64 characters");
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return util::Fail("a group name holds only a-z, 0-9, \"-\" and \"_\"");
  }
  return {};
}

awaitable<util::Result<std::vector<InviteRow>>> Store::Invites(bool all,
                                                               postgres::QueryOptions opts) const {
  postgres::Params params = {Param::Bool(all)};
  co_return co_await List<InviteRow>(
      *pool_, kInvites, std::move(params), opts, "list invites", [](Scan& s) {
        // The last column is the state that the query's CASE works out, not a stored one.
        return InviteRow{s.Text(0), s.Text(1), s.Text(2), s.Time(3), s.Time(4), s.Text(5)};
      });
}

// The tokens alone choose the rows; the e-mail goes only into the audit detail. Used or expired
// invitations are skipped and not counted, so three tokens of which one was used give 2.
awaitable<util::Result<std::int64_t>> Store::WithdrawInvites(std::vector<std::string> tokens,
                                                             std::string email,
                                                             postgres::QueryOptions opts) const {
  postgres::Params params = {Param::TextArray(tokens), Param::Text(std::move(email))};
  co_return co_await Count(*pool_, kWithdrawInvites, std::move(params), opts, "withdraw invites");
}

awaitable<util::Result<std::vector<UserRow>>> Store::Users(std::string status,
                                                           postgres::QueryOptions opts) const {
  postgres::Params params = {Param::Text(std::move(status))};
  co_return co_await List<UserRow>(
      *pool_, kUsers, std::move(params), opts, "list users", [](Scan& s) {
        // The columns after the status start with placeholders and are filled in below, each from
        // its own position.
        UserRow u{s.Int(0), s.Text(1), s.Text(2), s.Text(3), {}, 0, false, std::nullopt};
        // Scan has no accessor for arrays, so the row is read directly. Passing the result through
        // Take still records a failure.
        u.roles = s.Take(s.row.TextArray(4));
        u.passkeys = s.Int(5);
        u.app = s.Bool(6);
        u.last_login_at = s.OptTime(7);
        return u;
      });
}

awaitable<util::Result<std::vector<CredentialRow>>> Store::Credentials(
    std::int64_t user_id, postgres::QueryOptions opts) const {
  postgres::Params params = {Param::Int(user_id)};
  co_return co_await List<CredentialRow>(*pool_, kCredentials, std::move(params), opts,
                                         "list credentials", [](Scan& s) {
                                           CredentialRow c;
                                           // These are the raw bytes of the id, the form
                                           // RemoveCredential expects back; text encoding is left
                                           // to whoever displays it.
                                           c.id = s.Take(s.row.Bytes(0));
                                           c.name = s.Text(1);
                                           c.created_at = s.Time(2);
                                           c.last_used_at = s.OptTime(3);
                                           c.backup_eligible = s.Bool(4);
                                           c.backup_state = s.Bool(5);
                                           return c;
                                         });
}

awaitable<util::Result<std::optional<AppRow>>> Store::App(std::int64_t user_id,
                                                          postgres::QueryOptions opts) const {
  postgres::Params params = {Param::Int(user_id)};
  auto rows = co_await List<AppRow>(*pool_, kApp, std::move(params), opts, "get app", [](Scan& s) {
    return AppRow{s.Bool(0), s.Time(1)};
  });
  if (!rows) co_return util::Fail(std::move(rows.error()));
  // No row is a normal answer and not an error: the account has no app at all. An app still
  // waiting for confirmation comes back as a row.
  if (rows->empty()) co_return std::optional<AppRow>();
  co_return std::optional<AppRow>((*rows)[0]);
}

awaitable<util::Result<std::vector<SessionRow>>> Store::LiveSessions(
    std::int64_t user_id, postgres::QueryOptions opts) const {
  postgres::Params params = {Param::Int(user_id)};
  co_return co_await List<SessionRow>(
      *pool_, kLiveSessions, std::move(params), opts, "list sessions", [](Scan& s) {
        return SessionRow{s.Text(0), s.Time(1), s.Time(2), s.Text(3), s.Text(4)};
      });
}

awaitable<util::Result<std::vector<AuditRow>>> Store::Audit(std::int64_t user_id, int limit,
                                                            postgres::QueryOptions opts) const {
  // The limit goes into the SQL as it is: 0 gives an empty list, and PostgreSQL refuses a negative
  // one with an error.
  postgres::Params params = {Param::Int(user_id), Param::Int(limit)};
  co_return co_await List<AuditRow>(
      *pool_, kAudit, std::move(params), opts, "list audit rows", [](Scan& s) {
        return AuditRow{s.Time(0), s.Text(1), s.Bool(2), s.Text(3), s.Text(4)};
      });
}

// Both values are compared exactly as given, so the caller has to bring them into the stored form
// first, the username in the form that username_ci holds.
awaitable<util::Result<std::optional<Holder>>> Store::HolderOf(std::string email,
                                                               std::string username_ci,
                                                               postgres::QueryOptions opts) const {
  postgres::Params params = {Param::Text(std::move(email)), Param::Text(std::move(username_ci))};
  auto rows = co_await List<Holder>(*pool_, kHolder, std::move(params), opts, "look up account",
                                    [](Scan& s) {
                                      return Holder{s.Int(0), s.Text(1), s.Text(2), s.Text(3)};
                                    });
  if (!rows) co_return util::Fail(std::move(rows.error()));
  if (rows->empty()) co_return std::optional<Holder>();
  co_return std::optional<Holder>((*rows)[0]);
}

awaitable<util::Result<std::int64_t>> Store::Disable(std::int64_t user_id,
                                                     postgres::QueryOptions opts) const {
  // The lock has to come first and in a statement of its own: the snapshot of the change is then
  // taken after any wait, and so includes a session written meanwhile.
  auto locked = co_await Lock(*pool_, user_id, opts);
  if (!locked) co_return util::Fail(std::move(locked.error()).Wrap("disable account"));
  postgres::Params params = {Param::Int(user_id)};
  // Runs with the options from Lock, which carry the transaction holding the row.
  auto n = co_await Count(*pool_, kDisable, std::move(params), locked->opts, "disable account");
  co_return co_await Commit(*locked, std::move(n));
}

awaitable<util::Result<Store::Enabled>> Store::Enable(std::int64_t user_id, std::int64_t threshold,
                                                      postgres::QueryOptions opts) const {
  postgres::Params params = {Param::Int(user_id), Param::Int(threshold)};
  auto rows = co_await pool_->Query(kEnable, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("enable account"));
  // The final SELECT has no FROM clause, so it gives exactly one row even for an unknown account,
  // and row 0 can be read without a test.
  const postgres::Row r = (*rows)[0];
  // Column 0 is the status just set, and NULL if the account was not disabled. Column 1 is read
  // from the statement's snapshot, so after a change it still shows the old status and is used
  // only when nothing changed.
  auto changed = r.OptText(0);
  auto current = r.OptText(1);
  // This tests whether the columns could be read. A NULL is not a failure; it is the empty inner
  // optional tested next.
  if (!changed || !current) co_return util::Fail(util::Error("scan").Wrap("enable account"));
  // The status is active or pending, depending on the factors: with a threshold of 2, one passkey
  // and a verified app give active, one passkey alone gives pending.
  if (*changed) co_return Enabled{true, **changed};
  co_return Enabled{false, current->value_or("")};
}

awaitable<util::Result<std::int64_t>> Store::RemoveCredential(std::int64_t user_id, std::string id,
                                                              postgres::QueryOptions opts) const {
  auto locked = co_await Lock(*pool_, user_id, opts);
  if (!locked) co_return util::Fail(std::move(locked.error()).Wrap("remove credential"));
  // The text form for the audit detail has to be made before the next statement moves id away.
  std::string shown = util::Base64URLEncode(id);
  postgres::Params params = {Param::Int(user_id), Param::Bytes(std::move(id)),
                             Param::Text(std::move(shown))};
  // The outer statement is the INSERT of the audit row, so the count is 1 when the passkey was
  // deleted and 0 when this account has none with that id.
  auto n = co_await pool_->Exec(kRemoveCredential, std::move(params), locked->opts);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap("remove credential"));
  co_return co_await Commit(*locked, std::move(n));
}

// Takes the same path as RemoveCredential: 1 means the app was removed together with its sessions,
// 0 that there was none.
awaitable<util::Result<std::int64_t>> Store::RemoveApp(std::int64_t user_id,
                                                       postgres::QueryOptions opts) const {
  auto locked = co_await Lock(*pool_, user_id, opts);
  if (!locked) co_return util::Fail(std::move(locked.error()).Wrap("remove authenticator app"));
  postgres::Params params = {Param::Int(user_id)};
  auto n = co_await pool_->Exec(kRemoveApp, std::move(params), locked->opts);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap("remove authenticator app"));
  co_return co_await Commit(*locked, std::move(n));
}

awaitable<util::Result<std::int64_t>> Store::RevokeSessions(std::int64_t user_id,
                                                            std::vector<std::string> ids,
                                                            postgres::QueryOptions opts) const {
  // Ids that are unknown, already revoked or of another account are passed over without an error,
  // so the result can be smaller than the number of ids.
  postgres::Params params = {Param::Int(user_id), Param::TextArray(ids)};
  co_return co_await Count(*pool_, kRevokeSessions, std::move(params), opts, "revoke sessions");
}

awaitable<util::Result<std::vector<GroupRow>>> Store::Groups(postgres::QueryOptions opts) const {
  co_return co_await List<GroupRow>(*pool_, kGroups, {}, opts, "list groups", [](Scan& s) {
    return GroupRow{s.Text(0), s.Int(1)};
  });
}

// The outer optional tells a missing group from an empty one: no value means no such group, an
// empty vector a group without members.
awaitable<util::Result<std::optional<std::vector<Holder>>>> Store::Members(
    std::string name, postgres::QueryOptions opts) const {
  postgres::Params params = {Param::Text(std::move(name))};
  auto rows =
      co_await List<Holder>(*pool_, kMembers, std::move(params), opts, "list members", [](Scan& s) {
        return Holder{s.Int(0), s.Text(1), s.Text(2), s.Text(3)};
      });
  if (!rows) co_return util::Fail(std::move(rows.error()));
  if (rows->empty()) co_return std::optional<std::vector<Holder>>();
  std::vector<Holder> members;
  for (Holder& h : *rows) {
    // Drops the id 0 row that stands for a group without members, so such a group ends as an empty
    // vector.
    if (h.id != 0) members.push_back(std::move(h));
  }
  co_return std::optional<std::vector<Holder>>(std::move(members));
}

awaitable<util::Result<bool>> Store::AddGroup(std::string name, postgres::QueryOptions opts) const {
  postgres::Params params = {Param::Text(std::move(name))};
  auto n = co_await Count(*pool_, kAddGroup, std::move(params), opts, "add group");
  if (!n) co_return util::Fail(std::move(n.error()));
  // False means that the group already existed and nothing was written; it is not an error.
  co_return *n > 0;
}

awaitable<util::Result<Store::Removed>> Store::RemoveGroup(std::string name,
                                                           postgres::QueryOptions opts) const {
  // The built-in group's name is bound as $2 and excluded within the statement itself, so the
  // protection and the delete cannot drift apart.
  postgres::Params params = {Param::Text(std::move(name)), Param::Text(std::string(kBuiltInGroup))};
  struct Row {
    std::int64_t deleted, members;
    bool exists;
  };
  auto rows = co_await List<Row>(*pool_, kRemoveGroup, std::move(params), opts, "remove group",
                                 [](Scan& s) {
                                   return Row{s.Int(0), s.Int(1), s.Bool(2)};
                                 });
  if (!rows) co_return util::Fail(std::move(rows.error()));
  if (rows->empty()) co_return util::Fail(util::Error("no row returned").Wrap("remove group"));
  const Row& r = (*rows)[0];
  // The deleted count has to be tested before exists. The latter is read from the snapshot taken
  // before the delete, so it is true for a group that was just removed too.
  if (r.deleted > 0) co_return Removed{Removal::kRemoved, r.members};
  // With nothing deleted, a name that exists is the one the statement excludes, and a name that
  // does not exist is a missing group. The member count is 0 in both cases, since nobody lost a
  // membership.
  co_return Removed{r.exists ? Removal::kBuiltIn : Removal::kNoGroup, 0};
}

awaitable<util::Result<Store::Membership>> Store::Grant(std::int64_t user_id, std::string name,
                                                        postgres::QueryOptions opts) const {
  // Granting a group the account already has gives kUnchanged, so the call can be repeated without
  // harm.
  co_return co_await ChangeMembership(*pool_, kGrant, user_id, std::move(name), opts,
                                      "grant group");
}

awaitable<util::Result<Store::Membership>> Store::Revoke(std::int64_t user_id, std::string name,
                                                         postgres::QueryOptions opts) const {
  // Only the membership row goes; the group stays, even when its last member leaves.
  co_return co_await ChangeMembership(*pool_, kRevoke, user_id, std::move(name), opts,
                                      "revoke group");
}

}  // namespace admin
