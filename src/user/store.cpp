/*
 * Runs the SQL behind accounts, their roles and their passkeys, and turns the rows into User and
 * Credential values. A method builds its parameters, sends a statement through the shared pool and
 * passes the result to a helper that scans it or checks it for failure. Database errors come back
 * wrapped with the name of the step, while a lookup without a row gives ErrNotFound and a
 * duplicate on insert gives ErrConflict. E-mail addresses are normalised both at creation and at
 * lookup, so the two sides compare the same form.
 */
#include "user/store.hpp"

#include <utility>

#include "user/names.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace user {

namespace {

using boost::asio::awaitable;
using postgres::Param;

// Length in bytes of the random handle that Create gives a new account.
constexpr std::size_t kHandleLen = 32;

// RETURNING lists the same six columns in the same order as the three SELECTs below, so ScanUser
// can read the new row as well. A column added to one has to be added to all four and to ScanUser.
constexpr std::string_view kInsertUser =
    "INSERT INTO users (email, username, username_ci, webauthn_handle) VALUES ($1, $2, $3, $4) "
    "RETURNING id, email, username, username_ci, webauthn_handle, status";
constexpr std::string_view kUserByID =
    "SELECT id, email, username, username_ci, webauthn_handle, status FROM users WHERE id = $1";
constexpr std::string_view kUserByEmail =
    "SELECT id, email, username, username_ci, webauthn_handle, status FROM users "
    "WHERE email = $1";
constexpr std::string_view kUserByHandle =
    "SELECT id, email, username, username_ci, webauthn_handle, status FROM users "
    "WHERE webauthn_handle = $1";
constexpr std::string_view kSetStatus = "UPDATE users SET status = $1 WHERE id = $2";
// The row lock lasts until the surrounding transaction ends. Run on its own, the statement would
// give the lock up as soon as it finished.
constexpr std::string_view kLockAccount = "SELECT 1 FROM users WHERE id = $1 FOR UPDATE";
constexpr std::string_view kUpdateLastLogin =
    "UPDATE users SET last_login_at = now() WHERE id = $1";
constexpr std::string_view kRoles =
    "SELECT roles.name FROM roles JOIN user_roles ON user_roles.role_id = roles.id "
    "WHERE user_roles.user_id = $1 ORDER BY roles.name ASC";
// The role id is looked up by name inside the INSERT. A name that is not in roles selects no row
// and inserts nothing, and a role the account already has falls under ON CONFLICT; neither is
// reported as an error.
constexpr std::string_view kAssignRole =
    "INSERT INTO user_roles (user_id, role_id) SELECT $1, roles.id FROM roles "
    "WHERE roles.name = $2 ON CONFLICT DO NOTHING";
// All three credential lists select the nine columns that ScanCredential reads by index. There is
// no ORDER BY, so callers cannot rely on the order of the passkeys.
constexpr std::string_view kListCredentials =
    "SELECT id, public_key, attestation_type, attestation_format, sign_count, transports, aaguid, "
    "backup_eligible, backup_state FROM webauthn_credentials WHERE user_id = $1";
// For an unknown address the subquery is NULL, and a comparison with NULL matches no row, so the
// list is empty rather than an error. The lookup by handle behaves the same way.
constexpr std::string_view kListCredentialsByEmail =
    "SELECT id, public_key, attestation_type, attestation_format, sign_count, transports, aaguid, "
    "backup_eligible, backup_state FROM webauthn_credentials "
    "WHERE user_id = (SELECT id FROM users WHERE email = $1)";
constexpr std::string_view kListCredentialsByHandle =
    "SELECT id, public_key, attestation_type, attestation_format, sign_count, transports, aaguid, "
    "backup_eligible, backup_state FROM webauthn_credentials "
    "WHERE user_id = (SELECT id FROM users WHERE webauthn_handle = $1)";
// The placeholders follow the order in which CredentialRow builds its parameters.
constexpr std::string_view kInsertCredential =
    "INSERT INTO webauthn_credentials (id, user_id, public_key, attestation_type, "
    "attestation_format, sign_count, transports, aaguid, backup_eligible, backup_state) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
// Only the counter, the backup state and the time of use are rewritten; the public key, transports
// and backup eligibility stay as they were registered.
constexpr std::string_view kUpdateCredential =
    "UPDATE webauthn_credentials SET sign_count = $1, backup_state = $2, last_used_at = now() "
    "WHERE id = $3 AND user_id = $4";
constexpr std::string_view kCountCredentials =
    "SELECT count(*) FROM webauthn_credentials WHERE user_id = $1";

// Must see the error as the pool returned it. The code alone does not say which constraint was
// hit, so ErrConflict from Create does not tell a taken address from a taken username.
bool IsUniqueViolation(const util::Error& e) { return e.code() == postgres::kUniqueViolation; }

// Reads the six account columns in the order every account statement selects them.
util::Result<User> ScanUser(const postgres::Row& row) {
  User u;
  auto id = row.Int(0);
  if (!id) return util::Fail(id.error());
  u.id = *id;
  // The three text columns are handled alike, so each column index is paired with the field it
  // fills.
  for (auto [col, field] :
       {std::pair{1, &u.email}, std::pair{2, &u.username}, std::pair{3, &u.username_ci}}) {
    auto v = row.Text(col);
    if (!v) return util::Fail(v.error());
    *field = std::move(*v);
  }
  auto status = row.Text(5);
  if (!status) return util::Fail(status.error());
  u.status = ParseStatus(*status);
  auto handle = row.Bytes(4);
  if (!handle) return util::Fail(handle.error());
  u.webauthn_handle = std::move(*handle);
  return u;
}

// A uuid column comes back in its text form; the record holds the 16 bytes.
util::Result<std::string> UUIDBytes(std::string_view text) {
  std::string hex;
  // Dropping the hyphens turns the 36-character text form into 32 hex digits, which decode to 16
  // bytes.
  for (char c : text) {
    if (c != '-') hex.push_back(c);
  }
  auto raw = util::HexDecode(hex);
  // The length test catches text that is valid hex but too short or too long.
  if (!raw || raw->size() != 16) return util::Fail("scan: malformed uuid " + std::string(text));
  return std::move(*raw);
}

// Reads the nine columns shared by the credential lists. Credential fields without a column, such
// as user_present, user_verified, clone_warning, attachment and the attestation data, keep their
// defaults, so a loaded credential is not identical to the one that was registered.
util::Result<Credential> ScanCredential(const postgres::Row& row) {
  Credential c;
  auto id = row.Bytes(0);
  if (!id) return util::Fail(id.error());
  c.id = std::move(*id);
  auto key = row.Bytes(1);
  if (!key) return util::Fail(key.error());
  c.public_key = std::move(*key);
  auto att_type = row.Text(2);
  if (!att_type) return util::Fail(att_type.error());
  c.attestation_type = std::move(*att_type);
  auto att_format = row.Text(3);
  if (!att_format) return util::Fail(att_format.error());
  c.attestation_format = std::move(*att_format);
  auto count = row.Int(4);
  if (!count) return util::Fail(count.error());
  c.sign_count = static_cast<std::uint32_t>(*count);  // stored from a 32-bit counter
  auto transports = row.TextArray(5);                 // NULL reads as none
  if (!transports) return util::Fail(transports.error());
  c.transports = std::move(*transports);
  auto aaguid = row.OptText(6);
  if (!aaguid) return util::Fail(aaguid.error());
  // The outer result says whether the column could be read, the inner optional whether it was
  // NULL. NULL leaves the field empty, which is the reverse of what CredentialRow writes.
  if (*aaguid) {
    auto raw = UUIDBytes(**aaguid);
    if (!raw) return util::Fail(raw.error());
    c.aaguid = std::move(*raw);
  }
  auto eligible = row.Bool(7);
  if (!eligible) return util::Fail(eligible.error());
  c.flags.backup_eligible = *eligible;
  auto state = row.Bool(8);
  if (!state) return util::Fail(state.error());
  c.flags.backup_state = *state;
  return c;
}

// Separates three outcomes: a failed query and an unreadable row carry the step name, while an
// empty result gives plain ErrNotFound. The emptiness test has to come before row 0 is touched.
util::Result<User> OneUser(util::Result<postgres::Rows> rows, std::string_view step) {
  if (!rows) return util::Fail(std::move(rows.error()).Wrap(step));
  if (rows->empty()) return util::Fail(ErrNotFound);
  auto u = ScanUser((*rows)[0]);
  if (!u) return util::Fail(std::move(u.error()).Wrap(step));
  return std::move(*u);
}

// Unlike OneUser, treats an empty result as success with an empty list. A single row that cannot
// be scanned fails the whole list.
util::Result<std::vector<Credential>> Credentials(util::Result<postgres::Rows> rows) {
  if (!rows) return util::Fail(std::move(rows.error()).Wrap("list credentials"));
  std::vector<Credential> creds;
  creds.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    auto c = ScanCredential((*rows)[i]);
    if (!c) return util::Fail(std::move(c.error()).Wrap("scan credential"));
    creds.push_back(std::move(*c));
  }
  return creds;
}

// The coroutine keeps a pool reference and string views while it is suspended, so whatever they
// refer to must outlive it. The callers here pass statement constants and literals and await it at
// once.
awaitable<util::Result<User>> GetOne(postgres::Pool& pool, std::string_view sql, Param key,
                                     std::string_view step, postgres::QueryOptions opts) {
  postgres::Params params{std::move(key)};
  co_return OneUser(co_await pool.Query(sql, std::move(params), opts), step);
}

// Fetches the account and its passkeys in one batch. The account id is not known before the first
// statement has run, so the second finds the account itself from the same key. Each half has its
// own result: an unknown key gives ErrNotFound for the user and an empty passkey list beside it.
awaitable<Store::WithCredentials> GetWithCredentials(postgres::Pool& pool,
                                                     std::string_view user_sql,
                                                     std::string_view creds_sql, Param key,
                                                     std::string_view step,
                                                     postgres::QueryOptions opts) {
  std::vector<postgres::Statement> statements(2);
  // Both statements need the key, so it is copied into the first and moved only into the second.
  statements[0] = {user_sql, {key}};
  statements[1] = {creds_sql, {std::move(key)}};
  auto r = co_await pool.Batch(std::move(statements), opts);
  co_return Store::WithCredentials{OneUser(std::move(r[0]), step), Credentials(std::move(r[1]))};
}

// For statements whose row count does not matter to the caller: the count is dropped, and success
// means only that the statement ran.
awaitable<util::Result<void>> ExecStep(postgres::Pool& pool, std::string_view sql,
                                       postgres::Params params, std::string_view step,
                                       postgres::QueryOptions opts) {
  auto n = co_await pool.Exec(sql, std::move(params), opts);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap(step));
  co_return util::Result<void>{};
}

}  // namespace

// Draws the handle before touching the database, so a failure of the random source leaves no row
// behind. The text is not validated here; ValidateEmailText and ValidateUsername are separate
// checks that Create does not call.
awaitable<util::Result<User>> Store::Create(std::string email, std::string username,
                                            postgres::QueryOptions opts) const {
  auto handle = util::RandomBytes(kHandleLen);
  if (!handle) co_return util::Fail(std::move(handle.error()).Wrap("random handle"));
  // The username is stored twice, as given and folded: "Alice" and "alice" differ in username but
  // share the username_ci value "alice".
  postgres::Params params{Param::Text(NormalizeEmail(email)), Param::Text(username),
                          Param::Text(NormalizeUsernameCI(username)),
                          Param::Bytes(std::move(*handle))};
  auto rows = co_await pool_->Query(kInsertUser, std::move(params), opts);
  if (!rows) {
    // A duplicate is an expected outcome and becomes ErrConflict; other failures keep their cause
    // under the step name.
    if (IsUniqueViolation(rows.error())) co_return util::Fail(ErrConflict);
    co_return util::Fail(std::move(rows.error()).Wrap("insert user"));
  }
  // Guards the access to row 0 below, even though a successful INSERT with RETURNING should yield
  // its row.
  if (rows->empty()) co_return util::Fail(util::Error("no row returned").Wrap("insert user"));
  auto u = ScanUser((*rows)[0]);
  if (!u) co_return util::Fail(std::move(u.error()).Wrap("insert user"));
  co_return std::move(*u);
}

awaitable<util::Result<User>> Store::Get(std::int64_t id, postgres::QueryOptions opts) const {
  co_return co_await GetOne(*pool_, kUserByID, Param::Int(id), "get user", opts);
}

// Applies the same normalisation as Create, so an address typed with other letter case or with
// spaces around it finds the same row.
awaitable<util::Result<User>> Store::GetByEmail(std::string email,
                                                postgres::QueryOptions opts) const {
  co_return co_await GetOne(*pool_, kUserByEmail, Param::Text(NormalizeEmail(email)),
                            "get user by email", opts);
}

// The handle is matched as raw bytes, with no normalisation.
awaitable<util::Result<User>> Store::GetByHandle(std::string handle,
                                                 postgres::QueryOptions opts) const {
  co_return co_await GetOne(*pool_, kUserByHandle, Param::Bytes(std::move(handle)),
                            "get user by handle", opts);
}

awaitable<Store::WithCredentials> Store::GetByEmailWithCredentials(
    std::string email, postgres::QueryOptions opts) const {
  co_return co_await GetWithCredentials(*pool_, kUserByEmail, kListCredentialsByEmail,
                                        Param::Text(NormalizeEmail(email)), "get user by email",
                                        opts);
}

awaitable<Store::WithCredentials> Store::GetByHandleWithCredentials(
    std::string handle, postgres::QueryOptions opts) const {
  co_return co_await GetWithCredentials(*pool_, kUserByHandle, kListCredentialsByHandle,
                                        Param::Bytes(std::move(handle)), "get user by handle",
                                        opts);
}

// Overwrites whatever status the account has, unlike Activate, which changes only a pending one.
// An unknown id updates no row and still succeeds.
awaitable<util::Result<void>> Store::SetStatus(std::int64_t id, Status status,
                                               postgres::QueryOptions opts) const {
  postgres::Params params{Param::Text(std::string(StatusName(status))), Param::Int(id)};
  co_return co_await ExecStep(*pool_, kSetStatus, std::move(params), "set status", opts);
}

// Takes the row lock on the account and returns false when there is no such account, in which case
// nothing is locked. To keep others out during later steps, it must run in the same transaction as
// those steps.
boost::asio::awaitable<util::Result<bool>> Store::LockAccount(std::int64_t id,
                                                              postgres::QueryOptions opts) const {
  postgres::Params params = {Param::Int(id)};
  auto rows = co_await pool_->Query(kLockAccount, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("lock account"));
  co_return !rows->empty();
}

// Builds the update without sending it, so that it can also go into a batch with other statements;
// UpdateLastLoginResult then judges its entry in the results. UpdateLastLogin uses the same pair
// for a single query.
postgres::Statement Store::UpdateLastLoginStatement(std::int64_t id) {
  return {kUpdateLastLogin, {Param::Int(id)}};
}

// Looks only at failure. The statement returns no rows in any case, so an empty result is normal
// and does not reveal whether the id exists.
util::Result<void> Store::UpdateLastLoginResult(const util::Result<postgres::Rows>& r) {
  if (!r) return util::Fail(r.error().Wrap("update last_login"));
  return {};
}

awaitable<util::Result<void>> Store::UpdateLastLogin(std::int64_t id,
                                                     postgres::QueryOptions opts) const {
  postgres::Statement update = UpdateLastLoginStatement(id);
  co_return UpdateLastLoginResult(
      co_await pool_->Query(update.sql, std::move(update.params), opts));
}

// Returns the role names in ascending order. An account without roles and an unknown id both give
// an empty list.
awaitable<util::Result<std::vector<std::string>>> Store::Roles(std::int64_t id,
                                                               postgres::QueryOptions opts) const {
  postgres::Params params{Param::Int(id)};
  auto rows = co_await pool_->Query(kRoles, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("list roles"));
  std::vector<std::string> roles;
  roles.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    auto name = (*rows)[i].Text(0);
    if (!name) co_return util::Fail(std::move(name.error()).Wrap("scan role"));
    roles.push_back(std::move(*name));
  }
  co_return roles;
}

// Can be repeated without harm, since a role already held is left alone. Success does not prove
// that a role of that name exists.
awaitable<util::Result<void>> Store::AssignRole(std::int64_t id, std::string role,
                                                postgres::QueryOptions opts) const {
  postgres::Params params{Param::Int(id), Param::Text(std::move(role))};
  co_return co_await ExecStep(*pool_, kAssignRole, std::move(params), "assign role", opts);
}

// Credentials takes the query result whole, so a failed query and a row that cannot be scanned are
// both reported from there.
awaitable<util::Result<std::vector<Credential>>> Store::ListCredentials(
    std::int64_t id, postgres::QueryOptions opts) const {
  postgres::Params params{Param::Int(id)};
  co_return Credentials(co_await pool_->Query(kListCredentials, std::move(params), opts));
}

// Turns a credential into the ten parameters of kInsertCredential, in placeholder order. It takes
// the credential by value and moves the larger byte strings out of it.
util::Result<postgres::Params> CredentialRow(std::int64_t id, Credential cred) {
  // An empty AAGUID is stored as NULL; any other is written byte for byte
  // (the all-zero AAGUID included), which the uuid column accepts only at 16 bytes.
  Param aaguid = Param::Null();
  if (!cred.aaguid.empty()) {
    // A wrong length is refused here, before any statement is sent.
    if (cred.aaguid.size() != 16) return util::Fail("aaguid is not 16 bytes");
    // The 32 hex digits go without hyphens, a form PostgreSQL accepts for a uuid. ScanCredential
    // gets the hyphenated form back, which is why UUIDBytes strips them.
    aaguid = Param::Text(util::HexEncode(cred.aaguid));
  }
  return postgres::Params{Param::Bytes(std::move(cred.id)),
                          Param::Int(id),
                          Param::Bytes(std::move(cred.public_key)),
                          Param::Text(std::move(cred.attestation_type)),
                          Param::Text(std::move(cred.attestation_format)),
                          Param::Int(cred.sign_count),
                          Param::TextArray(cred.transports),  // empty array, never NULL
                          std::move(aaguid),
                          Param::Bool(cred.flags.backup_eligible),
                          Param::Bool(cred.flags.backup_state)};
}

// A credential that cannot be turned into parameters fails before the database is used. A unique
// violation becomes ErrConflict, and it is tested first because the general branch below would
// wrap it like any other error.
awaitable<util::Result<void>> Store::AddCredential(std::int64_t id, Credential cred,
                                                   postgres::QueryOptions opts) const {
  auto params = CredentialRow(id, std::move(cred));
  if (!params) co_return util::Fail(std::move(params.error()).Wrap("insert credential"));
  auto n = co_await pool_->Exec(kInsertCredential, std::move(*params), opts);
  if (!n && IsUniqueViolation(n.error())) co_return util::Fail(ErrConflict);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap("insert credential"));
  co_return util::Result<void>{};
}

// Only the id, the counter and the backup flag of cred are used, so changes to its other fields
// are not saved. The condition on user_id keeps the update to a passkey of this account.
postgres::Statement Store::UpdateCredentialStatement(std::int64_t id, Credential cred) {
  return {kUpdateCredential,
          {Param::Int(cred.sign_count), Param::Bool(cred.flags.backup_state),
           Param::Bytes(std::move(cred.id)), Param::Int(id)}};
}

// Reports only whether the statement failed; an update that matched no passkey counts as success.
util::Result<void> Store::UpdateCredentialResult(const util::Result<postgres::Rows>& r) {
  if (!r) return util::Fail(r.error().Wrap("update credential"));
  return {};
}

// Sends the prepared statement through Query rather than Exec, because UpdateCredentialResult
// takes rows, the form in which a batch also delivers its results.
awaitable<util::Result<void>> Store::UpdateCredential(std::int64_t id, Credential cred,
                                                      postgres::QueryOptions opts) const {
  postgres::Statement update = UpdateCredentialStatement(id, std::move(cred));
  co_return UpdateCredentialResult(
      co_await pool_->Query(update.sql, std::move(update.params), opts));
}

// count(*) yields one row even when nothing matches, so an account without passkeys gives 0, not
// an error. The emptiness test only protects the access to row 0.
awaitable<util::Result<std::int64_t>> Store::CountCredentials(std::int64_t id,
                                                              postgres::QueryOptions opts) const {
  postgres::Params params{Param::Int(id)};
  auto rows = co_await pool_->Query(kCountCredentials, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("count credentials"));
  if (rows->empty()) co_return util::Fail(util::Error("no row returned").Wrap("count credentials"));
  auto n = (*rows)[0].Int(0);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap("count credentials"));
  co_return *n;
}

}  // namespace user
