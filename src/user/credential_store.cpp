// The account owner's view of their passkeys: listing, naming, removing; and
// the one status change an enrolment may make.
#include "user/store.hpp"

namespace user {
namespace {

using boost::asio::awaitable;
using postgres::Param;

// CASE keeps "active" and "disabled" as they are: an enrolment never brings a
// disabled account back.
constexpr std::string_view kActivate =
    "UPDATE users SET status = CASE WHEN status = 'pending' THEN 'active' ELSE status END "
    "WHERE id = $1 RETURNING status";
// ScanInfo reads these columns by position. Ordering by id after created_at keeps the list stable
// when two passkeys share a creation time.
constexpr std::string_view kListInfo =
    "SELECT id, name, created_at, last_used_at, backup_eligible, backup_state, transports "
    "FROM webauthn_credentials WHERE user_id = $1 ORDER BY created_at, id";
// Matching user_id as well as id keeps an account from renaming a passkey that belongs to another.
constexpr std::string_view kRename =
    "UPDATE webauthn_credentials SET name = $1 WHERE id = $2 AND user_id = $3";
// Deletes only while another factor stays: a second passkey or a verified app.
constexpr std::string_view kRemove =
    "DELETE FROM webauthn_credentials WHERE id = $1 AND user_id = $2 AND ("
    "EXISTS (SELECT 1 FROM webauthn_credentials o WHERE o.user_id = $2 AND o.id <> $1) OR "
    "EXISTS (SELECT 1 FROM totp_secrets t WHERE t.user_id = $2 AND t.verified))";
// Run only after kRemove has deleted nothing, to tell a credential the account does not have from
// one that was held back.
constexpr std::string_view kOwned =
    "SELECT 1 FROM webauthn_credentials WHERE id = $1 AND user_id = $2";

// Reads the columns of kListInfo by index, so a change to that select list must be made here too.
// The first column that cannot be read ends the scan, and its error goes back as it is;
// ListCredentialInfo adds the name of the step.
util::Result<CredentialInfo> ScanInfo(const postgres::Row& row) {
  CredentialInfo c;
  auto id = row.Bytes(0);
  if (!id) return util::Fail(id.error());
  c.id = std::move(*id);
  auto name = row.OptText(1);
  if (!name) return util::Fail(name.error());
  c.name = name->value_or("");
  auto created = row.Time(2);
  if (!created) return util::Fail(created.error());
  c.created_at = *created;
  // NULL is a valid value here and leaves last_used_at empty.
  auto used = row.OptTime(3);
  if (!used) return util::Fail(used.error());
  c.last_used_at = *used;
  auto eligible = row.Bool(4);
  if (!eligible) return util::Fail(eligible.error());
  c.backup_eligible = *eligible;
  auto state = row.Bool(5);
  if (!state) return util::Fail(state.error());
  c.backup_state = *state;
  auto transports = row.TextArray(6);
  if (!transports) return util::Fail(transports.error());
  c.transports = std::move(*transports);
  return c;
}

}  // namespace

// Returns the status the row has after the update, so the caller learns that a disabled account is
// still disabled. The row is matched by id alone and comes back even when CASE leaves the status
// unchanged; no row therefore means no such account.
awaitable<util::Result<Status>> Store::Activate(std::int64_t id,
                                                postgres::QueryOptions opts) const {
  postgres::Params params{Param::Int(id)};
  auto rows = co_await pool_->Query(kActivate, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("activate"));
  if (rows->empty()) co_return util::Fail(ErrNotFound);
  auto status = (*rows)[0].Text(0);
  if (!status) co_return util::Fail(std::move(status.error()).Wrap("activate"));
  co_return ParseStatus(*status);
}

// An account without passkeys gives an empty list, not an error, and so does an unknown id. One
// unreadable row fails the whole call, so a caller never gets a partial list.
awaitable<util::Result<std::vector<CredentialInfo>>> Store::ListCredentialInfo(
    std::int64_t id, postgres::QueryOptions opts) const {
  postgres::Params params{Param::Int(id)};
  auto rows = co_await pool_->Query(kListInfo, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("list credential details"));
  std::vector<CredentialInfo> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    auto c = ScanInfo((*rows)[i]);
    if (!c) co_return util::Fail(std::move(c.error()).Wrap("list credential details"));
    out.push_back(std::move(*c));
  }
  co_return out;
}

// Gives false when no row matched both ids. Setting the name a passkey already has still counts as
// a matched row and gives true.
awaitable<util::Result<bool>> Store::RenameCredential(std::int64_t id, std::string cred_id,
                                                      std::string name,
                                                      postgres::QueryOptions opts) const {
  postgres::Params params{Param::Text(std::move(name)), Param::Bytes(std::move(cred_id)),
                          Param::Int(id)};
  auto n = co_await pool_->Exec(kRename, std::move(params), opts);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap("rename credential"));
  co_return *n > 0;
}

// The DELETE carries the rule about the last factor, and the second query only explains why
// nothing was deleted. With one passkey and no verified app both EXISTS tests fail, no row goes,
// kOwned finds the passkey and the answer is kLastFactor.
awaitable<util::Result<Removal>> Store::RemoveCredential(std::int64_t id, std::string cred_id,
                                                         postgres::QueryOptions opts) const {
  // cred_id is copied here because the second query may need it again; only that later use moves
  // it.
  postgres::Params params{Param::Bytes(cred_id), Param::Int(id)};
  auto n = co_await pool_->Exec(kRemove, std::move(params), opts);
  if (!n) co_return util::Fail(std::move(n.error()).Wrap("remove credential"));
  if (*n > 0) co_return Removal::kRemoved;
  // Nothing deleted: either not this account's credential, or its last factor.
  postgres::Params owned{Param::Bytes(std::move(cred_id)), Param::Int(id)};
  auto rows = co_await pool_->Query(kOwned, std::move(owned), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("remove credential"));
  co_return rows->empty() ? Removal::kNotFound : Removal::kLastFactor;
}

}  // namespace user
