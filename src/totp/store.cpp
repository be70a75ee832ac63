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
    "SET secret = EXCLUDED.secret, verified = false, created_at = now(), last_step = NULL";
constexpr std::string_view kAcceptStep =
    "UPDATE totp_secrets SET last_step = $3 "
    "WHERE user_id = $1 AND secret = $2 AND (last_step IS NULL OR last_step < $3)";
// Keeps a young unverified secret (created_at stays, so the 10 minutes count
// from the first begin); replaces anything else.
constexpr std::string_view kBeginEnrolment =
    "INSERT INTO totp_secrets AS t (user_id, secret, verified) VALUES ($1, $2, false) "
    "ON CONFLICT (user_id) DO UPDATE SET "
    "secret = CASE WHEN t.verified OR t.created_at <= now() - interval '10 minutes' "
    "THEN EXCLUDED.secret ELSE t.secret END, "
    "created_at = CASE WHEN t.verified OR t.created_at <= now() - interval '10 minutes' "
    "THEN now() ELSE t.created_at END, "
    "last_step = CASE WHEN t.verified OR t.created_at <= now() - interval '10 minutes' "
    "THEN NULL ELSE t.last_step END, "
    "verified = false "
    "RETURNING secret";
static_assert(kKeepUnverifiedMinutes == 10, "kBeginEnrolment spells the interval out");
constexpr std::string_view kGetSecret = "SELECT secret FROM totp_secrets WHERE user_id = $1";
constexpr std::string_view kHasVerified = "SELECT verified FROM totp_secrets WHERE user_id = $1";
constexpr std::string_view kMarkVerified =
    "UPDATE totp_secrets SET verified = true WHERE user_id = $1";

constexpr std::string_view kReplace =
    "INSERT INTO totp_secrets (user_id, secret, verified, last_step) VALUES ($1, $2, true, $3) "
    "ON CONFLICT (user_id) DO UPDATE "
    "SET secret = EXCLUDED.secret, verified = true, created_at = now(), "
    "last_step = EXCLUDED.last_step";
constexpr std::string_view kRemove =
    "DELETE FROM totp_secrets WHERE user_id = $1 AND (NOT verified OR "
    "EXISTS (SELECT 1 FROM webauthn_credentials c WHERE c.user_id = $1))";
constexpr std::string_view kExists = "SELECT 1 FROM totp_secrets WHERE user_id = $1";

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
  auto r = co_await pool_->Exec(kCreateOrUpdate, std::move(params), opts);
  if (!r) co_return util::Fail(std::move(r.error()));
  co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<std::string>> Store::BeginEnrolment(
    std::int64_t user_id, std::string secret, postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id), postgres::Param::Text(std::move(secret))};
  auto rows = co_await pool_->Query(kBeginEnrolment, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()));
  if (rows->empty()) co_return util::Fail("begin enrolment: no row returned");
  co_return (*rows)[0].Text(0);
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
  co_return *r == 1;
}

boost::asio::awaitable<util::Result<void>> Store::MarkVerified(std::int64_t user_id,
                                                               postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id)};
  auto r = co_await pool_->Exec(kMarkVerified, std::move(params), opts);
  if (!r) co_return util::Fail(std::move(r.error()));
  co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<void>> Store::Replace(std::int64_t user_id, std::string secret,
                                                          std::int64_t step,
                                                          postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id), postgres::Param::Text(std::move(secret)),
                          postgres::Param::Int(step)};
  auto r = co_await pool_->Exec(kReplace, std::move(params), opts);
  if (!r) co_return util::Fail(std::move(r.error()).Wrap("replace secret"));
  co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<Store::Removal>> Store::Remove(
    std::int64_t user_id, postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Int(user_id)};
  auto n = co_await pool_->Exec(kRemove, std::move(params), opts);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap("remove secret"));
  if (*n > 0) co_return Removal::kRemoved;
  postgres::Params again{postgres::Param::Int(user_id)};
  auto rows = co_await pool_->Query(kExists, std::move(again), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("remove secret"));
  co_return rows->empty() ? Removal::kNotFound : Removal::kLastFactor;
}

}  // namespace totp
