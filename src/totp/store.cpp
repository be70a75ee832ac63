/*
 * Keeps an account's app secret in one totp_secrets row, with its verified flag, the last accepted
 * time step and the hashes tied to an unfinished enrolment. An enrolment runs from BeginEnrolment
 * through GetPending to VerifyPending or VerifyWithInvite; afterwards AcceptStep spends time
 * steps, and Replace or Remove ends the secret. The conditions for a write sit in its SQL rather
 * than in a separate read before it, so a concurrent request cannot change the row between test
 * and write. The methods then learn the outcome from row counts or returned columns.
 */
#include "totp/store.hpp"

#include <string_view>
#include <vector>

namespace totp {

namespace {

// A new enrolment replaces the secret, withdraws its verification and starts
// its used steps afresh.
constexpr std::string_view kCreateOrUpdate =
    "INSERT INTO totp_secrets (user_id, secret, verified) VALUES ($1, $2, false) "
    "ON CONFLICT (user_id) DO UPDATE "
    "SET secret = EXCLUDED.secret, verified = false, created_at = now(), last_step = NULL, "
    "setup_hash = NULL, recovery_hash = NULL";
// Test and write are one statement, so of two requests with the same step at most one updates the
// row. Matching the secret keeps a step computed from a replaced secret from being recorded
// against the new one.
constexpr std::string_view kAcceptStep =
    "UPDATE totp_secrets SET last_step = $3 "
    "WHERE user_id = $1 AND secret = $2 AND (last_step IS NULL OR last_step < $3)";
// Keeps a young unverified secret for the browser that holds its setup token
// ($4 the token's hash; created_at stays, so the 10 minutes count from the
// first begin); replaces anything else, with a new setup token ($3). The
// recovery link of any begin that showed the secret stays with it ($5).
const std::string kKeep =
    "(NOT t.verified AND t.created_at > now() - interval '10 minutes' "
    "AND $4::text IS NOT NULL AND t.setup_hash = $4::text)";
// Must stay below kKeep, since both strings are built at start-up in the order they are defined.
// The SET expressions all see the row as it was before the update, so the repeated condition gives
// the same answer in each CASE. RETURNING sees the new row: a stored setup hash that differs from
// $3 means the old secret was kept. This works only if the caller passes a fresh hash as $3 each
// time.
const std::string kBeginEnrolment =
    "INSERT INTO totp_secrets AS t (user_id, secret, verified, setup_hash, recovery_hash) "
    "VALUES ($1, $2, false, $3, $5) ON CONFLICT (user_id) DO UPDATE SET "
    "secret = CASE WHEN " +
    kKeep +
    " THEN t.secret ELSE EXCLUDED.secret END, "
    "created_at = CASE WHEN " +
    kKeep +
    " THEN t.created_at ELSE now() END, "
    "last_step = CASE WHEN " +
    kKeep +
    " THEN t.last_step ELSE NULL END, "
    "recovery_hash = CASE WHEN " +
    kKeep +
    " THEN COALESCE(EXCLUDED.recovery_hash, t.recovery_hash) ELSE EXCLUDED.recovery_hash END, "
    "setup_hash = CASE WHEN " +
    kKeep +
    " THEN t.setup_hash ELSE EXCLUDED.setup_hash END, "
    "verified = false RETURNING secret, setup_hash IS DISTINCT FROM $3::text";
// Changing the constant stops the build here until the interval in kKeep, kGetPending,
// kVerifyPending and kVerifyWithInvite is changed with it.
static_assert(kKeepUnverifiedMinutes == 10, "the statements spell the interval out");
// The secret being enrolled, whether it is still young enough to verify, and
// the recovery link that let it be shown.
constexpr std::string_view kGetPending =
    "SELECT secret, verified, created_at > now() - interval '10 minutes', "
    "COALESCE(recovery_hash, '') FROM totp_secrets WHERE user_id = $1";
// Verifies the secret only while it is the one checked, unverified and young.
constexpr std::string_view kVerifyPending =
    "UPDATE totp_secrets SET verified = true WHERE user_id = $1 AND secret = $2 "
    "AND NOT verified AND created_at > now() - interval '10 minutes'";
// The same, only together with the use of an unused, unexpired invitation.
constexpr std::string_view kVerifyWithInvite =
    "WITH inv AS (UPDATE registration_invites SET consumed_at = now() "
    "WHERE token = $3 AND consumed_at IS NULL AND expires_at >= now() RETURNING 1), "
    "app AS (UPDATE totp_secrets SET verified = true WHERE user_id = $1 AND secret = $2 "
    "AND NOT verified AND created_at > now() - interval '10 minutes' "
    "AND EXISTS (SELECT 1 FROM inv) RETURNING 1) "
    "SELECT (SELECT count(*) FROM inv), (SELECT count(*) FROM app)";
// Selects the secret whether or not it is verified; a caller that needs a verified one must ask
// for the flag too, as GetSecretAndVerified does.
constexpr std::string_view kGetSecret = "SELECT secret FROM totp_secrets WHERE user_id = $1";
constexpr std::string_view kHasVerified = "SELECT verified FROM totp_secrets WHERE user_id = $1";
constexpr std::string_view kMarkVerified =
    "UPDATE totp_secrets SET verified = true WHERE user_id = $1";

// Stores the new secret as verified at once. Its last_step starts at the given step instead of
// NULL, so AcceptStep refuses that step and earlier ones for the new secret. Clearing both hashes
// cuts the row off from any enrolment begun before.
constexpr std::string_view kReplace =
    "INSERT INTO totp_secrets (user_id, secret, verified, last_step) VALUES ($1, $2, true, $3) "
    "ON CONFLICT (user_id) DO UPDATE "
    "SET secret = EXCLUDED.secret, verified = true, created_at = now(), "
    "last_step = EXCLUDED.last_step, setup_hash = NULL, recovery_hash = NULL";
// An unverified secret can go at any time, but a verified one only while the account has a
// passkey, so that removal does not take its last factor.
constexpr std::string_view kRemove =
    "DELETE FROM totp_secrets WHERE user_id = $1 AND (NOT verified OR "
    "EXISTS (SELECT 1 FROM webauthn_credentials c WHERE c.user_id = $1))";
// Tells apart the two reasons why kRemove may delete nothing.
constexpr std::string_view kExists = "SELECT 1 FROM totp_secrets WHERE user_id = $1";

// Passes a query error on unchanged and turns an empty result into ErrNoSecret, so callers can
// tell a missing enrolment from a failing database.
util::Result<std::string> SecretOf(util::Result<postgres::Rows> rows) {
  if (!rows) return util::Fail(std::move(rows.error()));
  if (rows->empty()) return util::Fail(ErrNoSecret);
  return (*rows)[0].Text(0);
}

util::Result<bool> VerifiedOf(util::Result<postgres::Rows> rows) {
  if (!rows) return util::Fail(std::move(rows.error()));
  if (rows->empty()) return util::Fail(ErrNoSecret);
  return (*rows)[0].Bool(0);
}

}  // namespace

boost::asio::awaitable<util::Result<void>> Store::CreateOrUpdate(
    std::int64_t user_id, std::string secret, postgres::QueryOptions opts) const {
  // Parameters are built outside the co_await expression: g++ 12 miscompiles
  // braced initialiser lists inside it.
  postgres::Params params{postgres::Param::Int(user_id), postgres::Param::Text(std::move(secret))};
  // The row count is not needed: the upsert either inserts the account's row or updates it.
  auto r = co_await pool_->Exec(kCreateOrUpdate, std::move(params), opts);
  if (!r) co_return util::Fail(std::move(r.error()));
  co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<Store::Begun>> Store::BeginEnrolment(
    std::int64_t user_id, std::string secret, std::string setup_hash, std::string presented_hash,
    std::string recovery_hash, postgres::QueryOptions opts) const {
  // Absent hashes must reach the statement as NULL. The keep condition tests $4 for NULL, and
  // COALESCE falls back to the stored recovery hash only when $5 is NULL; an empty string would
  // overwrite it.
  auto text_or_null = [](std::string v) {
    return v.empty() ? postgres::Param::Null() : postgres::Param::Text(std::move(v));
  };
  postgres::Params params{postgres::Param::Int(user_id), postgres::Param::Text(std::move(secret)),
                          postgres::Param::Text(std::move(setup_hash)),
                          text_or_null(std::move(presented_hash)),
                          text_or_null(std::move(recovery_hash))};
  auto rows = co_await pool_->Query(kBeginEnrolment, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()));
  // The upsert returns its row on insert and on update alike, so an empty result is treated as a
  // failure, not as a missing secret.
  if (rows->empty()) co_return util::Fail("begin enrolment: no row returned");
  auto kept_secret = (*rows)[0].Text(0);
  auto kept = (*rows)[0].Bool(1);
  if (!kept_secret || !kept) co_return util::Fail("begin enrolment: scan");
  // The secret to show is the one returned here, not the one passed in: when the flag is true, the
  // row still holds the earlier secret and the new one was dropped.
  co_return Begun{std::move(*kept_secret), *kept};
}

boost::asio::awaitable<util::Result<Store::Pending>> Store::GetPending(
    std::int64_t user_id, postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id)};
  auto rows = co_await pool_->Query(kGetPending, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()));
  // Only a missing row is an error. A verified or too old secret is still returned, with flags
  // from which the caller must decide.
  if (rows->empty()) co_return util::Fail(ErrNoSecret);
  const postgres::Row r = (*rows)[0];
  auto secret = r.Text(0);
  auto verified = r.Bool(1);
  auto young = r.Bool(2);
  auto link = r.Text(3);
  // The link is never NULL here because the statement turns a missing one into an empty string, so
  // a failed read means a bad result.
  if (!secret || !verified || !young || !link) co_return util::Fail("pending secret: scan");
  co_return Pending{std::move(*secret), *verified, *young, std::move(*link)};
}

boost::asio::awaitable<util::Result<void>> Store::VerifyPending(std::int64_t user_id,
                                                                std::string secret,
                                                                postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id), postgres::Param::Text(std::move(secret))};
  auto n = co_await pool_->Exec(kVerifyPending, std::move(params), opts);
  if (!n) co_return util::Fail(std::move(n.error()));
  // No row updated covers several cases alike: no enrolment, another secret by now, already
  // verified, or begun 10 minutes ago or more. The age is tested again here because time may have
  // passed since GetPending.
  if (*n == 0) co_return util::Fail(ErrNotPending);
  co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<void>> Store::VerifyWithInvite(
    std::int64_t user_id, std::string secret, std::string invite_token,
    postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id), postgres::Param::Text(std::move(secret)),
                          postgres::Param::Text(std::move(invite_token))};
  auto rows = co_await pool_->Query(kVerifyWithInvite, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()));
  auto used = rows->empty() ? util::Result<std::int64_t>(0) : (*rows)[0].Int(0);
  auto verified = rows->empty() ? util::Result<std::int64_t>(0) : (*rows)[0].Int(1);
  if (!used || !verified) co_return util::Fail("verify with invite: scan");
  // The order of these tests matters. Without a usable invitation the secret is not verified
  // either, so both counts are 0, and testing the second first would report the wrong cause.
  // Counts of 1 and 0 mean that the invitation was usable but the secret was not pending.
  if (*used == 0) co_return util::Fail(ErrInviteUsed);
  if (*verified == 0) co_return util::Fail(ErrNotPending);
  co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<std::string>> Store::GetSecret(
    std::int64_t user_id, postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id)};
  co_return SecretOf(co_await pool_->Query(kGetSecret, std::move(params), opts));
}

boost::asio::awaitable<util::Result<bool>> Store::HasVerified(std::int64_t user_id,
                                                              postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id)};
  co_return VerifiedOf(co_await pool_->Query(kHasVerified, std::move(params), opts));
}

boost::asio::awaitable<Store::SecretAndVerified> Store::GetSecretAndVerified(
    std::int64_t user_id, postgres::QueryOptions opts) const {
  // Results come back in statement order, so index 0 must stay the secret and index 1 the flag.
  // Each is converted by itself and carries its own error.
  std::vector<postgres::Statement> statements(2);
  statements[0] = {kGetSecret, {postgres::Param::Int(user_id)}};
  statements[1] = {kHasVerified, {postgres::Param::Int(user_id)}};
  auto r = co_await pool_->Batch(std::move(statements), opts);
  co_return SecretAndVerified{SecretOf(std::move(r[0])), VerifiedOf(std::move(r[1]))};
}

boost::asio::awaitable<util::Result<bool>> Store::AcceptStep(std::int64_t user_id,
                                                             std::string secret, std::int64_t step,
                                                             postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id), postgres::Param::Text(std::move(secret)),
                          postgres::Param::Int(step)};
  auto r = co_await pool_->Exec(kAcceptStep, std::move(params), opts);
  if (!r) co_return util::Fail(std::move(r.error()));
  // With last_step 100, step 100 gives false and 101 gives true, after which 100 and 101 are both
  // refused. False also stands for a missing row or a secret replaced since the code was checked;
  // a database failure is an error instead.
  co_return *r == 1;
}

boost::asio::awaitable<util::Result<void>> Store::MarkVerified(std::int64_t user_id,
                                                               postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id)};
  // Unlike VerifyPending, this tests neither the secret nor its age, and an account without a row
  // is not reported.
  auto r = co_await pool_->Exec(kMarkVerified, std::move(params), opts);
  if (!r) co_return util::Fail(std::move(r.error()));
  co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<void>> Store::Replace(std::int64_t user_id, std::string secret,
                                                          std::int64_t step,
                                                          postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id), postgres::Param::Text(std::move(secret)),
                          postgres::Param::Int(step)};
  // Works with or without an existing row, so the account need not have enrolled before.
  auto r = co_await pool_->Exec(kReplace, std::move(params), opts);
  if (!r) co_return util::Fail(std::move(r.error()).Wrap("replace secret"));
  co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<Store::Removal>> Store::Remove(
    std::int64_t user_id, postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id)};
  auto n = co_await pool_->Exec(kRemove, std::move(params), opts);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap("remove secret"));
  // Deleting nothing is ambiguous, so a second query looks for the row: if it is there, it was
  // verified and the account had no passkey, which gives kLastFactor; otherwise there was nothing
  // to remove.
  if (*n > 0) co_return Removal::kRemoved;
  // The first parameters were moved into Exec, so the second query needs its own.
  postgres::Params again{postgres::Param::Int(user_id)};
  auto rows = co_await pool_->Query(kExists, std::move(again), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("remove secret"));
  co_return rows->empty() ? Removal::kNotFound : Removal::kLastFactor;
}

}  // namespace totp
