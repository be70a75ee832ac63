/*
 * Keeps one-time links that let an existing account register a new authenticator, with PostgreSQL
 * holding the state. Creating a link stores the hash of a fresh token and hands the clear token
 * back, so later calls find the row by hashing the token again. Validation only reads and tells
 * the reasons for refusal apart. The two use methods check the link again and spend it in the same
 * statement that changes the account, so an earlier validation is not relied on. Both share SQL
 * fragments and one row scanner, which ties the column order of their final SELECTs together.
 */
#include "recovery/store.hpp"

#include <openssl/evp.h>

#include "invite/store.hpp"
#include "user/store.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace recovery {

namespace {

using boost::asio::awaitable;
using postgres::Param;

// The audit row goes in with the link, so that no link exists unrecorded.
constexpr std::string_view kInsertLink =
    "WITH link AS ("
    " INSERT INTO recovery_tokens (token_hash, user_id, replace_all, created_at, expires_at)"
    " SELECT $1::text, u.id, $3::boolean, $4::timestamptz, $5::timestamptz"
    " FROM users u WHERE u.id = $2::bigint RETURNING user_id) "
    "INSERT INTO auth_events (user_id, type, ip, user_agent, ok, detail) "
    "SELECT user_id, 'admin_recover', 'local', 'tarnhold-admin', true, $6::text FROM link";

// Selects used, expired and disabled links as well, so that Validate can say which of these
// applies. ScanLink reads the columns by position, so both must change together.
constexpr std::string_view kLinkByHash =
    "SELECT r.user_id, u.email, u.username, u.status, r.replace_all, r.expires_at, r.used_at "
    "FROM recovery_tokens r JOIN users u ON u.id = r.user_id WHERE r.token_hash = $1";

// The link is taken only while it is bound to this account, unused, not
// expired and the account not disabled; every other change depends on it.
constexpr std::string_view kTakeLinkIf =
    "WITH link AS ("
    " UPDATE recovery_tokens r SET used_at = now() FROM users u"
    " WHERE r.token_hash = $1::text AND r.user_id = $2::bigint AND u.id = r.user_id"
    " AND r.used_at IS NULL AND r.expires_at >= now() AND u.status <> 'disabled'";
// Kept apart from kTakeLinkIf so that kUseForApp can add one more condition to the WHERE clause
// before RETURNING closes it.
constexpr std::string_view kTakeLinkEnd = " RETURNING r.replace_all)";

// Has no trailing comma, so it must be the last CTE before the final SELECT, and it needs a
// preceding CTE named link. Sessions already revoked or expired are left alone and not counted.
constexpr std::string_view kReplaceRest =
    "ses AS (UPDATE sessions SET revoked = true WHERE user_id = $2::bigint AND NOT revoked"
    " AND expires_at > now() AND EXISTS (SELECT 1 FROM link WHERE replace_all) RETURNING 1) ";

// Every step draws on link: if that is empty, nothing is inserted or deleted and the first result
// column is NULL. The id <> $3 condition spares the passkey being added. A credential id that
// already exists fails the whole statement, so the link stays unused. Of two concurrent uses, the
// later waits for the row lock and, at PostgreSQL's default isolation level, then finds used_at
// set and takes nothing.
const std::string kUseForPasskey =
    std::string(kTakeLinkIf) + std::string(kTakeLinkEnd) +
    ", cred AS (INSERT INTO webauthn_credentials (id, user_id, public_key, attestation_type,"
    " attestation_format, sign_count, transports, aaguid, backup_eligible, backup_state)"
    " SELECT $3::bytea, $2::bigint, $4::bytea, $5::text, $6::text, $7::bigint, $8::text[],"
    " $9::uuid, $10::boolean, $11::boolean FROM link RETURNING id),"
    " gone AS (DELETE FROM webauthn_credentials WHERE user_id = $2::bigint AND id <> $3::bytea"
    " AND EXISTS (SELECT 1 FROM link WHERE replace_all) RETURNING 1),"
    " app AS (DELETE FROM totp_secrets WHERE user_id = $2::bigint"
    " AND EXISTS (SELECT 1 FROM link WHERE replace_all) RETURNING 1), " +
    std::string(kReplaceRest) +
    "SELECT (SELECT replace_all FROM link), (SELECT count(*) FROM cred),"
    " (SELECT count(*) FROM gone), (SELECT count(*) FROM app), (SELECT count(*) FROM ses)";

// The link is taken for an app only while the secret checked ($3) is still
// the account's, unverified and young: it is what the link pays for.
const std::string kUseForApp =
    std::string(kTakeLinkIf) +
    " AND EXISTS (SELECT 1 FROM totp_secrets t WHERE t.user_id = $2::bigint"
    " AND t.secret = $3::text AND NOT t.verified AND t.created_at > now() - interval '10 "
    "minutes')" +
    std::string(kTakeLinkEnd) +
    ", app AS (UPDATE totp_secrets SET verified = true WHERE user_id = $2::bigint"
    " AND EXISTS (SELECT 1 FROM link) RETURNING 1),"
    " gone AS (DELETE FROM webauthn_credentials WHERE user_id = $2::bigint"
    " AND EXISTS (SELECT 1 FROM link WHERE replace_all) RETURNING 1), " +
    std::string(kReplaceRest) +
    "SELECT (SELECT replace_all FROM link), (SELECT count(*) FROM app),"
    " (SELECT count(*) FROM gone), 0::bigint, (SELECT count(*) FROM ses)";

util::Result<Link> ScanLink(const postgres::Row& row) {
  Link l;
  auto id = row.Int(0);
  auto email = row.Text(1);
  auto name = row.Text(2);
  auto status = row.Text(3);
  auto replace = row.Bool(4);
  auto expires = row.Time(5);
  auto used = row.OptTime(6);
  // For used_at this catches a failed read, not a NULL: an unused link scans successfully into an
  // empty optional.
  if (!id || !email || !name || !status || !replace || !expires || !used) {
    return util::Fail("scan: recovery link");
  }
  l.user_id = *id;
  l.email = std::move(*email);
  l.username = std::move(*name);
  l.status = user::ParseStatus(*status);
  l.replace = *replace;
  l.expires_at = *expires;
  l.used_at = *used;
  return l;
}

// The result row of a use: NULL in the first column when the link was not taken.
util::Result<Used> ScanUse(const util::Result<postgres::Rows>& rows) {
  if (!rows) return util::Fail(rows.error().Wrap("use recovery link"));
  // The final SELECT has no FROM, so it yields a row even when no link was taken; the NULL from
  // its replace_all subquery is what reveals that.
  if (rows->empty() || (*rows)[0].IsNull(0)) return util::Fail(ErrNotFound);
  const postgres::Row r = (*rows)[0];
  auto replaced = r.Bool(0);
  // Column 1 counts the authenticator just added and is skipped. For a replacing passkey link, the
  // row (true, 1, 2, 1, 3) becomes two credentials removed, three sessions revoked and app_removed
  // true. kUseForApp puts a constant 0 in column 3, so there app_removed stays false.
  auto removed = r.Int(2);
  auto app = r.Int(3);
  auto revoked = r.Int(4);
  if (!replaced || !removed || !app || !revoked) return util::Fail("use recovery link: scan");
  return Used{*replaced, *removed, *revoked, *app > 0};
}

}  // namespace

// Hashes the token's characters as given, without decoding them first. The 32-byte digest becomes
// 64 hex characters, and Create and Validate must both go through here for a lookup to match.
std::string TokenHash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

awaitable<util::Result<std::string>> Store::Create(std::int64_t user_id,
                                                   std::chrono::nanoseconds validity, bool replace,
                                                   std::string audit_detail,
                                                   postgres::QueryOptions opts) const {
  auto minted = invite::MintToken(validity);
  if (!minted) co_return util::Fail(std::move(minted.error()));
  std::string token = std::move(minted->token);
  const util::Time created = minted->created;
  const util::Time expires = minted->expires;
  // Only the hash goes to the database; the clear token stays in this coroutine and is returned
  // once the insert has succeeded.
  postgres::Params params{Param::Text(TokenHash(token)), Param::Int(user_id),
                          Param::Bool(replace),          Param::Time(created),
                          Param::Time(expires),          Param::Text(std::move(audit_detail))};
  auto n = co_await pool_->Exec(kInsertLink, std::move(params), opts);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap("insert recovery link"));
  // The count is that of the outer audit INSERT, which selects from the link CTE. An unknown user
  // id gives no link row, hence no audit row and a count of 0.
  if (*n == 0) co_return util::Fail(ErrNotFound);
  co_return token;
}

awaitable<util::Result<Link>> Store::Validate(std::string token,
                                              postgres::QueryOptions opts) const {
  postgres::Params params{Param::Text(TokenHash(token))};
  auto rows = co_await pool_->Query(kLinkByHash, std::move(params), opts);
  if (!rows || rows->empty()) co_return util::Fail(ErrNotFound);
  auto link = ScanLink((*rows)[0]);
  if (!link) co_return util::Fail(ErrNotFound);
  // The order decides the answer when several reasons hold: a link both used and expired reports
  // ErrUsed.
  if (link->used_at) co_return util::Fail(ErrUsed);
  // Strictly greater, so a link is still good at its exact expiry instant, in line with expires_at
  // >= now() in kTakeLinkIf. This check uses the process's clock, while the use statements go by
  // the database's.
  if (util::Clock::now() > link->expires_at) co_return util::Fail(ErrExpired);
  if (link->status == user::Status::kDisabled) co_return util::Fail(ErrDisabled);
  co_return std::move(*link);
}

awaitable<util::Result<Used>> Store::UseForPasskey(std::string token_hash, std::int64_t user_id,
                                                   user::Credential cred,
                                                   postgres::QueryOptions opts) const {
  auto row = user::CredentialRow(user_id, std::move(cred));
  // Returns before any query runs, so a credential that cannot be turned into a row does not cost
  // the user the link.
  if (!row) co_return util::Fail(std::move(row.error()).Wrap("use recovery link"));
  // $1 the token's hash, $2 the account, $3.. the credential without its user_id.
  postgres::Params params{Param::Text(std::move(token_hash)), Param::Int(user_id)};
  // Element 0, the credential id, becomes $3; element 1, the user id, is skipped because $2
  // already carries it; element 2 becomes $4, and so on. The order of CredentialRow therefore has
  // to match the column list in kUseForPasskey.
  for (std::size_t i = 0; i < row->size(); ++i) {
    if (i != 1) params.push_back(std::move((*row)[i]));
  }
  co_return ScanUse(co_await pool_->Query(kUseForPasskey, std::move(params), opts));
}

awaitable<util::Result<Used>> Store::UseForApp(std::string token_hash, std::int64_t user_id,
                                               std::string secret,
                                               postgres::QueryOptions opts) const {
  // The first two parameters must stay the hash and the account, as the shared SQL fragments refer
  // to them as $1 and $2.
  postgres::Params params{Param::Text(std::move(token_hash)), Param::Int(user_id),
                          Param::Text(std::move(secret))};
  co_return ScanUse(co_await pool_->Query(kUseForApp, std::move(params), opts));
}

}  // namespace recovery
