// The account API: what the account page shows, and the changes a person
// makes to their own sessions and authenticators.
#include <variant>

#include "audit/audit.hpp"
#include "logging/logging.hpp"
#include "server/account.hpp"
#include "server/helpers.hpp"
#include "server/outcomes.hpp"
#include "server/reply.hpp"
#include "session/middleware.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "totp/store.hpp"
#include "user/store.hpp"
#include "user/user.hpp"
#include "util/encoding.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace server {
namespace {

// Counted in code points, not bytes, by CheckName, whose refusal text repeats the number: change
// both together.
constexpr std::size_t kMaxCredentialName = 64;

void WriteOK(http::Response& res) { WriteJSON(res, 200, R"({"status":"ok"})"); }

// An absent time is sent as an explicit null, so the key is there in either case and the page need
// not tell a missing field from an unused passkey.
void PutTime(JSONReply& reply, std::string_view name, std::optional<util::Time> t) {
  if (t) {
    reply.String(name, util::FormatRFC3339UTC(*t));
  } else {
    reply.Null(name);
  }
}

// The audit detail's note of the sessions a removed factor opened: "" when
// none, otherwise "sessions ended: N".
std::string EndedDetail(std::int64_t n) {
  return n == 0 ? std::string() : "sessions ended: " + std::to_string(n);
}

// A credential id as the page sends it back; nullopt when it cannot be one.
std::optional<std::string> CredentialID(std::string_view b64url) {
  if (b64url.empty()) return std::nullopt;
  return util::Base64URLDecode(b64url);
}

// The trimmed name, or the refusal text. Names are plain text of 1 to 64
// characters: control characters would only garble the page and the logs.
std::variant<std::string, std::string_view> CheckName(std::string_view raw) {
  std::string_view name = util::TrimSpace(raw);
  std::size_t count = 0;
  // The loop has no step of its own because NextRune moves pos past the character it returns.
  // Counting those instead of name.size() gives each script the same allowance: 64 letters of two
  // bytes each take 128 bytes and still pass.
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = util::NextRune(name, pos);
    // Refuses the C0 controls, DEL with the C1 range (0x7f to 0x9f), and the Unicode line and
    // paragraph separators. A line break inside a name is refused here, while whitespace around it
    // was already trimmed.
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029) {
      return std::string_view("name must be plain text");
    }
    ++count;
  }
  // A name made of spaces alone is trimmed to nothing, so it ends here with a count of 0. Both
  // refusals are views of string literals and stay valid after the return.
  if (count == 0 || count > kMaxCredentialName) {
    return std::string_view("name must be 1-64 characters");
  }
  return std::string(name);
}

}  // namespace

// Runs the three lookups before it writes anything, so a failure in one gives a plain error and
// never a half-filled account. Unlike the removals it does not ask for a recent sign-in.
boost::asio::awaitable<void> AccountHandler::Overview(http::Request& req,
                                                      http::Response& res) const {
  auto account = co_await signed_in(req, res);
  if (!account) co_return;
  const std::string current = session::FromContext(req)->id;
  const std::int64_t id = account->id;

  auto creds = co_await auth->deps_.users->ListCredentialInfo(id);
  if (!creds) {
    FailInternal(*auth->deps_.log, res, "account: list credentials failed", creds.error());
    co_return;
  }
  auto sessions = co_await auth->deps_.sessions->ListLive(id);
  if (!sessions) {
    FailInternal(*auth->deps_.log, res, "account: list sessions failed", sessions.error());
    co_return;
  }
  auto app = co_await auth->deps_.totp->HasVerified(id);
  // ErrNoSecret is an answer, not a failure: the account has no app. It passes this check with app
  // still holding the error, which is why the reply below tests app before reading its value.
  if (!app && !app.error().Is(totp::ErrNoSecret)) {
    FailInternal(*auth->deps_.log, res, "account: totp lookup failed", app.error());
    co_return;
  }

  std::vector<JSONReply> credentials;
  for (const user::CredentialInfo& c : *creds) {
    // The reference is good only until the next emplace_back, which may move the vector's
    // elements; it is used within this one pass.
    JSONReply& cred = credentials.emplace_back();
    cred.Bool("backed_up", c.backup_state)
        .Bool("backup_eligible", c.backup_eligible)
        .String("id", util::Base64URLEncode(c.id))
        .String("name", c.name)
        .Strings("transports", c.transports);
    PutTime(cred, "created_at", c.created_at);
    PutTime(cred, "last_used_at", c.last_used_at);
  }
  std::vector<JSONReply> live;
  for (const session::Session& s : *sessions) {
    // The raw session id is compared here, on the server, and only its handle is sent. The page
    // learns which entry is its own from the flag and names a session to RevokeSession by the
    // handle.
    live.emplace_back()
        .String("created_at", util::FormatRFC3339UTC(s.created_at))
        .Bool("current", s.id == current)
        .String("expires_at", util::FormatRFC3339UTC(s.expires_at))
        .String("id", SessionHandle(s.id))
        .String("ip", s.ip)
        .String("user_agent", s.user_agent);
  }
  JSONReply()
      .Objects("credentials", credentials)
      .String("email", account->email)
      .Objects("sessions", live)
      .Bool("totp", app && *app)
      .Int("user_id", id)
      .String("username", account->username)
      .Write(res, 200);
}

// Ends one live session of the account, which may be the one making the request. The handle is
// never turned back into an id; it is matched against the account's own live sessions, so a handle
// from another account gets the same 404 as an unknown one.
boost::asio::awaitable<void> AccountHandler::RevokeSession(http::Request& req,
                                                           http::Response& res) const {
  auto account = co_await signed_in(req, res);
  if (!account) co_return;
  std::string handle;
  if (!ReadBody(req, res, {TextField("id", &handle)})) co_return;
  if (handle.empty()) {
    WriteError(res, 400, "id is required");
    co_return;
  }
  auto sessions = co_await auth->deps_.sessions->ListLive(account->id);
  if (!sessions) {
    FailInternal(*auth->deps_.log, res, "account: list sessions failed", sessions.error());
    co_return;
  }
  std::string target;
  for (const auto& s : *sessions) {
    // Recomputes the handle of each live session, exactly as Overview did, to find the id behind
    // the one sent.
    if (SessionHandle(s.id) == handle) target = s.id;
  }
  if (target.empty()) {
    WriteError(res, 404, "not found");
    co_return;
  }
  auto revoked = co_await auth->deps_.sessions->Revoke(account->id, target);
  if (!revoked) {
    FailInternal(*auth->deps_.log, res, "account: revoke session failed", revoked.error());
    co_return;
  }
  if (!*revoked) {  // expired or revoked in the meantime
    WriteError(res, 404, "not found");
    co_return;
  }
  // Counted and audited only once Revoke has reported a session really ended. The audit detail
  // carries the handle, so the identifier in the cookie stays out of the log.
  CountSessionRevokedFromAccountPage();
  co_await auth->deps_.audit->Record(
      AuditEvent(req, "session_revoked", account->id, true, "session=" + handle));
  // Someone who revoked the session in use is signed out by it, so the browser is told to drop the
  // cookie that no longer opens anything.
  if (target == session::FromContext(req)->id)
    session::ClearCookie(res, auth->deps_.cfg.cookie_domain);
  WriteOK(res);
}

// Changes only a label, so no recent sign-in is asked for and no transaction is opened. The name
// is checked before the id is decoded: a request with both wrong gets the 400 for the name.
boost::asio::awaitable<void> AccountHandler::RenameCredential(http::Request& req,
                                                              http::Response& res) const {
  auto account = co_await signed_in(req, res);
  if (!account) co_return;
  std::string id, raw_name;
  if (!ReadBody(req, res, {TextField("id", &id), TextField("name", &raw_name)})) co_return;
  if (id.empty()) {
    WriteError(res, 400, "id is required");
    co_return;
  }
  auto name = CheckName(raw_name);
  if (auto* refusal = std::get_if<std::string_view>(&name)) {
    WriteError(res, 400, *refusal);
    co_return;
  }
  auto raw_id = CredentialID(id);
  // An id that does not decode cannot name a passkey, so it is answered like one the account does
  // not have.
  if (!raw_id) {
    WriteError(res, 404, "not found");
    co_return;
  }
  auto renamed = co_await auth->deps_.users->RenameCredential(account->id, *raw_id,
                                                              std::get<std::string>(name));
  if (!renamed) {
    FailInternal(*auth->deps_.log, res, "account: rename credential failed", renamed.error());
    co_return;
  }
  if (!*renamed) {
    WriteError(res, 404, "not found");
    co_return;
  }
  co_await auth->deps_.audit->Record(
      AuditEvent(req, "credential_renamed", account->id, true, "credential=" + id));
  WriteOK(res);
}

// Removes a passkey and ends the sessions it opened as one change. It needs a recent sign-in, and
// the id is checked before LockedChange so that a malformed request never takes the account's
// lock.
boost::asio::awaitable<void> AccountHandler::RemoveCredential(http::Request& req,
                                                              http::Response& res) const {
  auto account = co_await signed_in(req, res);
  if (!account) co_return;
  if (!Recent(*session::FromContext(req), res)) co_return;
  std::string id;
  if (!ReadBody(req, res, {TextField("id", &id)})) co_return;
  if (id.empty()) {
    WriteError(res, 400, "id is required");
    co_return;
  }
  auto raw_id = CredentialID(id);
  if (!raw_id) {
    WriteError(res, 404, "not found");
    co_return;
  }
  // From here until EndFactorSessionsAndCommit nothing is final: a return in between drops the
  // transaction uncommitted, and the passkey stays.
  auto tx = co_await LockedChange(account->id);
  if (!tx) {
    FailInternal(*auth->deps_.log, res, "account: remove credential failed", tx.error());
    co_return;
  }
  // Borrows the transaction from tx, which must outlive it. Without it the removal would run
  // outside the lock, and two removals at once could each count on the other's factor.
  const postgres::QueryOptions in_tx{.deadline = std::nullopt, .tx = tx->get()};
  auto removed = co_await auth->deps_.users->RemoveCredential(account->id, *raw_id, in_tx);
  if (!removed) {
    FailInternal(*auth->deps_.log, res, "account: remove credential failed", removed.error());
    co_return;
  }
  // The refusal to remove the last factor is decided by the store inside the transaction, so it
  // still holds when the commit comes.
  switch (*removed) {
    case user::Removal::kNotFound:
      WriteError(res, 404, "not found");
      co_return;
    case user::Removal::kLastFactor:
      WriteError(res, 409, "cannot remove the last authenticator");
      co_return;
    case user::Removal::kRemoved:
      break;
  }
  // A passkey removed as lost takes the sessions it opened with it.
  const session::Store::Guard factor{session::Store::Guard::Factor::kPasskey, *raw_id};
  // Commits as well, so the removal and the end of its sessions take effect together or not at
  // all. The request's own session is spared, even if this passkey opened it.
  auto ended = co_await EndFactorSessionsAndCommit(req, account->id, factor, **tx);
  if (!ended) {
    FailInternal(*auth->deps_.log, res, "account: remove credential failed", ended.error());
    co_return;
  }
  // Built before the co_await: g++ 12 destroys a ?: temporary inside one twice.
  std::string detail = "credential=" + id;
  // With two sessions ended the detail reads "credential=ID; sessions ended: 2"; with none it
  // stops after the id.
  if (*ended > 0) detail += "; " + EndedDetail(*ended);
  co_await auth->deps_.audit->Record(
      AuditEvent(req, "credential_removed", account->id, true, std::move(detail)));
  WriteOK(res);
}

// The counterpart of RemoveCredential for the authenticator app: recent sign-in, account lock,
// removal, end of the app's sessions, commit, audit. An account has one app here, so the request
// needs no body to name it.
boost::asio::awaitable<void> AccountHandler::RemoveTotp(http::Request& req,
                                                        http::Response& res) const {
  auto account = co_await signed_in(req, res);
  if (!account) co_return;
  if (!Recent(*session::FromContext(req), res)) co_return;
  auto tx = co_await LockedChange(account->id);
  if (!tx) {
    FailInternal(*auth->deps_.log, res, "account: remove totp failed", tx.error());
    co_return;
  }
  const postgres::QueryOptions in_tx{.deadline = std::nullopt, .tx = tx->get()};
  // Runs in the transaction of LockedChange, so the check for a last factor sees passkey removals
  // that finished before and holds off those that come after.
  auto removed = co_await auth->deps_.totp->Remove(account->id, in_tx);
  if (!removed) {
    FailInternal(*auth->deps_.log, res, "account: remove totp failed", removed.error());
    co_return;
  }
  switch (*removed) {
    case totp::Store::Removal::kNotFound:
      WriteError(res, 404, "not found");
      co_return;
    case totp::Store::Removal::kLastFactor:
      WriteError(res, 409, "cannot remove the last authenticator");
      co_return;
    case totp::Store::Removal::kRemoved:
      break;
  }
  const session::Store::Guard factor{session::Store::Guard::Factor::kApp, ""};
  auto ended = co_await EndFactorSessionsAndCommit(req, account->id, factor, **tx);
  if (!ended) {
    FailInternal(*auth->deps_.log, res, "account: remove totp failed", ended.error());
    co_return;
  }
  // Written after the commit, so the audit never reports a removal that was undone.
  co_await auth->deps_.audit->Record(
      AuditEvent(req, "totp_removed", account->id, true, EndedDetail(*ended)));
  WriteOK(res);
}

}  // namespace server
