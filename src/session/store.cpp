/*
 * Keeps sessions in Postgres: inserts them, reads the live ones with or without their account, and
 * revokes them. Its queries run through the pool, and rows become structs by column position, so a
 * SELECT list and its Scan function must change together. Inserts are split into a statement
 * builder and a result reader, which lets a caller put the statement in a larger batch and
 * interpret its result afterwards. Reads and revocations apply the same test for a live session:
 * not revoked, and expiring later than the database's now().
 */
#include "session/store.hpp"

#include <string_view>

#include "metrics/metrics.hpp"

namespace session {
namespace {

// Incremented in CreateResult alone, which plain, guarded and batched inserts all pass through, so
// a failed or refused insert is not counted.
metrics::Family issued(metrics::Family::Kind::kCounter, "tarnhold_sessions_issued_total",
                       "Sessions created (sign-ins and development sessions).");

// The guarded inserts below keep $1 to $6 with these same meanings and add the factor as $7, which
// is what lets them share one parameter list.
constexpr std::string_view kInsert =
    "INSERT INTO sessions (id, user_id, created_at, expires_at, ip, user_agent, revoked) "
    "VALUES ($1, $2, $3, $4, $5, $6, false)";
// FOR SHARE on both rows: an insert that meets a revocation in progress waits
// for it and then sees its outcome (a changed status, a deleted or replaced
// factor row drops the row, so nothing is inserted); a revocation that meets
// an insert in progress waits for the insert to commit, and its later
// statements see the new session.
#define GUARDED_INSERT(JOIN, LOCKED, FACTOR)                                                     \
  "WITH ok AS (SELECT u.id FROM users u " JOIN                                                   \
  " WHERE u.id = $2::bigint AND u.status = 'active' FOR SHARE OF u, " LOCKED                     \
  ") "                                                                                           \
  "INSERT INTO sessions (id, user_id, created_at, expires_at, ip, user_agent, revoked, "         \
  "credential_id, by_app) "                                                                      \
  "SELECT $1::text, ok.id, $3::timestamptz, $4::timestamptz, $5::text, $6::text, false, " FACTOR \
  " FROM ok"
// $7 both finds the credential and fills credential_id, by which kRevokeOpenedWith later finds the
// session. The join also ties the credential to the account: if it belongs to another user, is
// gone, or the account is not active, ok is empty and no row is inserted.
constexpr std::string_view kInsertForPasskey =
    GUARDED_INSERT("JOIN webauthn_credentials c ON c.user_id = u.id AND c.id = $7::bytea", "c",
                   "$7::bytea, false");
// $7 is compared with the stored secret, so a secret replaced since the sign-in checked it no
// longer matches and no row is inserted. The session is marked by by_app, with no credential to
// point to.
constexpr std::string_view kInsertForApp =
    GUARDED_INSERT("JOIN totp_secrets t ON t.user_id = u.id AND t.verified AND t.secret = $7::text",
                   "t", "NULL, true");
#undef GUARDED_INSERT
// The live sessions a passkey (credential_id = $2) or the app ($2 NULL)
// opened, but the one making the change ($3).
constexpr std::string_view kRevokeOpenedWith =
    "UPDATE sessions SET revoked = true WHERE user_id = $1 AND revoked = false "
    "AND expires_at > now() AND id <> $3 AND "
    "CASE WHEN $2::bytea IS NULL THEN by_app ELSE credential_id = $2::bytea END";

// Expiry is judged by the database clock, so gateways with drifting clocks
// agree on which sessions are live.
constexpr std::string_view kGetLive =
    "SELECT id, user_id, created_at, expires_at, ip, user_agent, revoked FROM sessions "
    "WHERE id = $1 AND revoked = false AND expires_at > now()";

// The id breaks ties between sessions created at the same instant, which keeps the order of the
// list stable.
constexpr std::string_view kListLive =
    "SELECT id, user_id, created_at, expires_at, ip, user_agent, revoked FROM sessions "
    "WHERE user_id = $1 AND revoked = false AND expires_at > now() ORDER BY created_at DESC, id";
// Revocation is the one change a session row ever sees; only live rows of
// the account are touched, so a count of 0 means "no such live session".
constexpr std::string_view kRevoke =
    "UPDATE sessions SET revoked = true "
    "WHERE id = $1 AND user_id = $2 AND revoked = false AND expires_at > now()";
// Skipping rows that are already revoked or expired makes the count the number of sessions really
// ended: with two live and three expired sessions it is 2, and a repeat gives 0 if none was opened
// in between.
constexpr std::string_view kRevokeAll =
    "UPDATE sessions SET revoked = true "
    "WHERE user_id = $1 AND revoked = false AND expires_at > now()";
// Forward authentication runs on every request of every protected
// application, so the session, its account and the role names come back in
// one round trip.
constexpr std::string_view kGetHolder =
    "SELECT u.id, u.username, u.email, u.status, "
    "ARRAY(SELECT r.name FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
    "WHERE ur.user_id = u.id ORDER BY r.name) "
    "FROM sessions s LEFT JOIN users u ON u.id = s.user_id "
    "WHERE s.id = $1 AND s.revoked = false AND s.expires_at > now()";
// The session and its holder in one round trip, for the pages that show
// who is signed in.
constexpr std::string_view kGetWithHolder =
    "SELECT s.id, s.user_id, s.created_at, s.expires_at, s.ip, s.user_agent, s.revoked, "
    "u.id, u.username, u.email, u.status, "
    "ARRAY(SELECT r.name FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
    "WHERE ur.user_id = u.id ORDER BY r.name) "
    "FROM sessions s LEFT JOIN users u ON u.id = s.user_id "
    "WHERE s.id = $1 AND s.revoked = false AND s.expires_at > now()";
// The session columns of kGetWithHolder take 0 to 6, so u.id is column 7 and the roles array
// column 11. A column added to the session part has to move this number too.
constexpr int kHolderColumn = 7;

// The holder columns start at column `first`: id, username, email, status,
// roles.
util::Result<Holder> ScanHolder(const postgres::Row& row, int first = 0) {
  Holder h;
  // Without a users row the LEFT JOIN fills the account columns with NULL, so this test must come
  // before the reads below. The Holder returned here keeps user_id 0, which Admitted refuses.
  if (row.IsNull(first)) return h;  // the account is gone; the session row is live
  auto id = row.Int(first);
  if (!id) return util::Fail(std::move(id.error()));
  h.user_id = *id;
  auto username = row.Text(first + 1);
  if (!username) return util::Fail(std::move(username.error()));
  h.username = std::move(*username);
  auto email = row.Text(first + 2);
  if (!email) return util::Fail(std::move(email.error()));
  h.email = std::move(*email);
  auto status = row.Text(first + 3);
  if (!status) return util::Fail(std::move(status.error()));
  h.status = user::ParseStatus(*status);
  // ARRAY over a subquery without rows is an empty array, not NULL, so an account without roles
  // needs no special case.
  auto roles = row.TextArray(first + 4);
  if (!roles) return util::Fail(std::move(roles.error()));
  h.roles = std::move(*roles);
  return h;
}

// Reads the seven columns that kGetLive, kListLive and kGetWithHolder select first, in the same
// order. The first column that cannot be read ends the scan with its error, so a half-filled
// Session is not returned.
util::Result<Session> ScanSession(const postgres::Row& row) {
  Session s;
  auto id = row.Text(0);
  if (!id) return util::Fail(std::move(id.error()));
  s.id = std::move(*id);
  auto user_id = row.Int(1);
  if (!user_id) return util::Fail(std::move(user_id.error()));
  s.user_id = *user_id;
  auto created = row.Time(2);
  if (!created) return util::Fail(std::move(created.error()));
  s.created_at = *created;
  auto expires = row.Time(3);
  if (!expires) return util::Fail(std::move(expires.error()));
  s.expires_at = *expires;
  // ip and user_agent may be NULL in the row; both then become empty strings, so a caller cannot
  // tell NULL from empty text.
  auto ip = row.OptText(4);
  if (!ip) return util::Fail(std::move(ip.error()));
  s.ip = ip->value_or("");
  auto ua = row.OptText(5);
  if (!ua) return util::Fail(std::move(ua.error()));
  s.user_agent = ua->value_or("");
  auto revoked = row.Bool(6);
  if (!revoked) return util::Fail(std::move(revoked.error()));
  s.revoked = *revoked;
  return s;
}

}  // namespace

postgres::Statement Store::CreateStatement(Session s) {
  // The order must match $1 to $6 in kInsert. The SQL writes revoked as a literal false, so
  // s.revoked has no effect on the new row.
  return {kInsert,
          {postgres::Param::Text(std::move(s.id)), postgres::Param::Int(s.user_id),
           postgres::Param::Time(s.created_at), postgres::Param::Time(s.expires_at),
           postgres::Param::Text(std::move(s.ip)), postgres::Param::Text(std::move(s.user_agent))}};
}

util::Result<void> Store::CreateResult(const util::Result<postgres::Rows>& r) {
  if (!r) return util::Fail(r.error().Wrap("insert session"));
  issued.Inc();
  return {};
}

// Takes the six parameters of the plain insert and swaps the SQL text, so the factor has to be
// pushed last to become $7. A passkey's value is bound as bytes and an app's as text, to agree
// with the cast in each query.
postgres::Statement Store::CreateGuardedStatement(Session s, Guard guard) {
  const bool passkey = guard.factor == Guard::Factor::kPasskey;
  postgres::Statement insert = CreateStatement(std::move(s));
  insert.sql = passkey ? kInsertForPasskey : kInsertForApp;
  insert.params.push_back(passkey ? postgres::Param::Bytes(std::move(guard.value))
                                  : postgres::Param::Text(std::move(guard.value)));
  return insert;
}

util::Result<void> Store::CreateGuardedResult(const util::Result<postgres::Rows>& r) {
  // Zero affected rows means that the query ran but its WITH part found no active account with
  // that factor. A failed query skips this test and is reported by CreateResult, so a caller can
  // tell a refusal from an outage.
  if (r && r->affected() == 0) return util::Fail(ErrRevoked);
  return CreateResult(r);
}

// Runs the unguarded insert by itself, through the same builder and reader a batch uses, so both
// ways give the same errors and the same count.
boost::asio::awaitable<util::Result<void>> Store::Create(Session s,
                                                         postgres::QueryOptions opts) const {
  postgres::Statement insert = CreateStatement(std::move(s));
  co_return CreateResult(co_await pool_->Query(insert.sql, std::move(insert.params), opts));
}

boost::asio::awaitable<util::Result<Session>> Store::Get(std::string id,
                                                         postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Text(std::move(id))};
  // opts is this call's own copy: the flag is set whatever the caller passed, and the caller's
  // options stay as they were.
  opts.coalesce = true;  // every signed-in request reads its session
  auto rows = co_await pool_->Query(kGetLive, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("get session"));
  // An unknown, a revoked and an expired identifier all end here and are not told apart.
  if (rows->empty()) co_return util::Fail(ErrNotFound);
  auto s = ScanSession((*rows)[0]);
  if (!s) co_return util::Fail(std::move(s.error()).Wrap("get session"));
  co_return std::move(*s);
}

boost::asio::awaitable<util::Result<std::vector<Session>>> Store::ListLive(
    std::int64_t user_id, postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id)};
  auto rows = co_await pool_->Query(kListLive, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("list sessions"));
  std::vector<Session> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    auto s = ScanSession((*rows)[i]);
    // One unreadable row fails the whole list, so a session is not silently missing from it.
    if (!s) co_return util::Fail(std::move(s.error()).Wrap("list sessions"));
    out.push_back(std::move(*s));
  }
  co_return out;
}

// True only if this call ended a live session. The account is part of the condition, so an
// identifier that belongs to another user changes nothing and gives false, just like an unknown or
// already revoked one.
boost::asio::awaitable<util::Result<bool>> Store::Revoke(std::int64_t user_id, std::string id,
                                                         postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Text(std::move(id)), postgres::Param::Int(user_id)};
  auto n = co_await pool_->Exec(kRevoke, std::move(params), opts);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap("revoke session"));
  co_return *n > 0;
}

boost::asio::awaitable<util::Result<std::int64_t>> Store::RevokeAll(
    std::int64_t user_id, postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id)};
  auto n = co_await pool_->Exec(kRevokeAll, std::move(params), opts);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap("revoke sessions"));
  co_return *n;
}

// Ends the account's live sessions opened with one factor, except the one named by keep, and
// returns how many. If A and B were opened with the same passkey and C with the app, passing that
// passkey and keeping A revokes B alone and returns 1. For the app factor.value is not used, since
// by_app marks those sessions.
boost::asio::awaitable<util::Result<std::int64_t>> Store::RevokeOpenedWith(
    std::int64_t user_id, Guard factor, std::string keep, postgres::QueryOptions opts) const {
  // Built step by step: g++ 12 destroys a ?: temporary in a coroutine twice.
  postgres::Params params;
  params.push_back(postgres::Param::Int(user_id));
  if (factor.factor == Guard::Factor::kPasskey) {
    params.push_back(postgres::Param::Bytes(std::move(factor.value)));
  } else {
    // The NULL selects the by_app branch of the CASE. It cannot be left out, because keep would
    // then become $2.
    params.push_back(postgres::Param::Null());
  }
  params.push_back(postgres::Param::Text(std::move(keep)));
  auto n = co_await pool_->Exec(kRevokeOpenedWith, std::move(params), opts);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap("revoke sessions"));
  co_return *n;
}

// A live session whose account is gone succeeds with user_id 0, while no live session gives
// ErrNotFound. The account's status is returned but not judged, so the caller has to check it.
boost::asio::awaitable<util::Result<Holder>> Store::GetHolder(std::string id,
                                                              postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Text(std::move(id))};
  opts.coalesce = true;
  auto rows = co_await pool_->Query(kGetHolder, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("get session holder"));
  if (rows->empty()) co_return util::Fail(ErrNotFound);
  auto h = ScanHolder((*rows)[0]);
  if (!h) co_return util::Fail(std::move(h.error()).Wrap("get session holder"));
  co_return std::move(*h);
}

boost::asio::awaitable<util::Result<SessionAndHolder>> Store::GetWithHolder(
    std::string id, postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Text(std::move(id))};
  opts.coalesce = true;
  auto rows = co_await pool_->Query(kGetWithHolder, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("get session with holder"));
  // Returned without Wrap and distinct from a failed query. session::Read depends on the
  // difference: it clears the cookie on ErrNotFound and keeps it on other errors.
  if (rows->empty()) co_return util::Fail(ErrNotFound);
  auto s = ScanSession((*rows)[0]);
  if (!s) co_return util::Fail(std::move(s.error()).Wrap("get session with holder"));
  // The same row is scanned a second time, now from the account columns on. An error in either
  // half fails the call, so the caller gets both structs or neither.
  auto h = ScanHolder((*rows)[0], kHolderColumn);
  if (!h) co_return util::Fail(std::move(h.error()).Wrap("get session with holder"));
  co_return SessionAndHolder{std::move(*s), std::move(*h)};
}

}  // namespace session
