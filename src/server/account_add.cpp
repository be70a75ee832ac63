// Adding an authenticator to the signed-in account: a further passkey (the
// registration ceremony, bound to the session's account) and setting up or
// replacing the authenticator app.
#include <chrono>

#include "audit/audit.hpp"
#include "authn/challenge_store.hpp"
#include "authn/response.hpp"
#include "authn/txn_id.hpp"
#include "logging/logging.hpp"
#include "postgres/pool.hpp"
#include "redis/client.hpp"
#include "server/account.hpp"
#include "server/helpers.hpp"
#include "server/reply.hpp"
#include "session/middleware.hpp"
#include "session/store.hpp"
#include "totp/params.hpp"
#include "totp/secret.hpp"
#include "totp/store.hpp"
#include "totp/validate.hpp"
#include "user/store.hpp"
#include "user/user.hpp"
#include "util/encoding.hpp"

namespace server {
namespace {

// A ceremony of its own kind: a registration transaction cannot be finished
// here, nor this one at registration.
constexpr std::string_view kKindAdd = "add";

// How long a new app secret waits for its first code.
constexpr std::chrono::seconds kPendingSecretTTL{totp::kKeepUnverifiedMinutes * 60};

std::string PendingSecretKey(std::int64_t user_id) { return "totp:add:" + std::to_string(user_id); }

}  // namespace

boost::asio::awaitable<void> AccountHandler::PasskeyAddBegin(http::Request& req,
                                                             http::Response& res) const {
  auto account = co_await signed_in(req, res);
  if (!account) co_return;
  if (!Recent(*session::FromContext(req), res)) co_return;
  auto creds = co_await auth->deps_.users->ListCredentials(account->id);
  if (!creds) {
    FailInternal(*auth->deps_.log, res, "add passkey: list credentials failed", creds.error());
    co_return;
  }
  std::vector<authn::CredentialDescriptor> exclude;
  for (const user::Credential& c : *creds) {
    exclude.push_back({.type = "public-key", .id = c.id, .transports = c.transports});
  }
  auto start = auth->deps_.authn->BeginRegistration(WebAuthnUser(*account, std::move(*creds)));
  if (!start) {
    FailInternal(*auth->deps_.log, res, "add passkey: begin failed", start.error());
    co_return;
  }
  start->options.exclude_credentials = std::move(exclude);
  std::string options = authn::ToJSON(start->options);
  co_await auth->StartCeremony(res, kKindAdd, std::move(start->state), std::move(options),
                               JSONReply(), "add passkey");
}

boost::asio::awaitable<void> AccountHandler::PasskeyAddFinish(http::Request& req,
                                                              http::Response& res) const {
  auto account = co_await signed_in(req, res);
  if (!account) co_return;
  if (!Recent(*session::FromContext(req), res)) co_return;
  std::string txn_id, response;
  if (!ReadBody(req, res, {TextField("txn_id", &txn_id), RawField("response", &response)}))
    co_return;
  if (txn_id.empty() || response.empty()) {
    WriteError(res, 400, "txn_id and response are required");
    co_return;
  }
  auto state = co_await auth->deps_.challenges->Get(std::string(kKindAdd), txn_id);
  // A ceremony begun by another account is as unknown here as an expired one.
  if (!state || state->user_id != account->webauthn_handle) {
    WriteError(res, 400, "transaction expired or unknown");
    co_return;
  }
  auto creds = co_await auth->deps_.users->ListCredentials(account->id);
  if (!creds) {
    FailInternal(*auth->deps_.log, res, "add passkey: list credentials failed", creds.error());
    co_return;
  }
  auto parsed = authn::ParseRegistrationResponse(response);
  if (!parsed) {
    WriteError(res, 400, "invalid credential response");
    co_return;
  }
  auto cred = auth->deps_.authn->FinishRegistration(WebAuthnUser(*account, std::move(*creds)),
                                                    *state, *parsed);
  if (!cred) {
    auth->deps_.log->Warn("add passkey: credential verification failed",
                          {{"error", cred.error()}, {"user_id", account->id}});
    co_await auth->deps_.audit->Record(
        AuditEvent(req, "credential_added", account->id, false, "credential verification failed"));
    WriteError(res, 400, "credential verification failed");
    co_return;
  }
  const std::string id = util::Base64URLEncode(cred->id);
  auto stored = co_await auth->deps_.users->AddCredential(account->id, *cred);
  if (!stored) {
    if (stored.error().Is(user::ErrConflict)) {
      WriteError(res, 409, "passkey already registered");
    } else {
      FailInternal(*auth->deps_.log, res, "add passkey: store credential failed", stored.error());
    }
    co_return;
  }
  co_await auth->deps_.audit->Record(
      AuditEvent(req, "credential_added", account->id, true, "credential=" + id));
  JSONReply().String("id", id).Write(res, 200);
}

boost::asio::awaitable<void> AccountHandler::TotpAddBegin(http::Request& req,
                                                          http::Response& res) const {
  auto account = co_await signed_in(req, res);
  if (!account) co_return;
  if (!Recent(*session::FromContext(req), res)) co_return;
  // The new secret waits outside the account until its first code checks
  // out, so the app in use keeps working until then. One still waiting (it
  // lives no longer than the keep window) is kept rather than replaced.
  AuthHandler::KeepSecret keep =
      [rdb = auth->deps_.rdb, key = PendingSecretKey(account->id)](
          std::string fresh, JSONReply&) -> boost::asio::awaitable<util::Result<std::string>> {
    const std::string ttl = std::to_string(kPendingSecretTTL.count());
    std::vector<std::string> set{"SET", key, fresh, "NX", "GET", "EX", ttl};
    auto r = co_await rdb->Do(std::move(set));
    if (!r) co_return util::Fail(r.error());
    if (r->is_nil()) co_return std::move(fresh);
    co_return std::move(r->str);
  };
  co_await auth->OfferSecret(res, *account, std::move(keep), JSONReply(), "add totp",
                             "add totp: save secret failed");
}

boost::asio::awaitable<void> AccountHandler::TotpAddFinish(http::Request& req,
                                                           http::Response& res) const {
  auto account = co_await signed_in(req, res);
  if (!account) co_return;
  if (!Recent(*session::FromContext(req), res)) co_return;
  std::string code;
  if (!ReadBody(req, res, {TextField("code", &code)})) co_return;
  if (code.empty()) {
    WriteError(res, 400, "code is required");
    co_return;
  }
  const std::string key = PendingSecretKey(account->id);
  // Arguments are built outside the co_await expression: g++ 12 miscompiles
  // braced initialiser lists inside it.
  std::vector<std::string> get{"GET", key};
  auto pending = co_await auth->deps_.rdb->Do(std::move(get));
  if (!pending) {
    FailInternal(*auth->deps_.log, res, "add totp: read secret failed", pending.error());
    co_return;
  }
  if (pending->is_nil()) {
    WriteError(res, 400, "no TOTP secret found; start setup first");
    co_return;
  }
  const std::string secret = pending->str;
  // Counted in the account's code budget like a code at sign-in: a session
  // alone must not open a way around it.
  auto attempt = co_await auth->BeginAttempt(req, res, *account, "totp_replaced", "add totp", true);
  if (attempt.refused) co_return;
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(auth->deps_.now());
  auto step = totp::ValidateStep(code, secret, now);
  if (!step) {
    WriteError(res, 401, "invalid code");
    co_return;
  }
  co_await auth->ForgiveAttempt(req, *account, attempt);
  auto had = co_await auth->deps_.totp->HasVerified(account->id);
  const bool replaced = had && *had;
  // The old app's sessions end with it (but this one), under the account's
  // lock so that a code sign-in with the old app running meanwhile cannot
  // slip a session past the change.
  auto tx = co_await LockedChange(account->id);
  if (!tx) {
    FailInternal(*auth->deps_.log, res, "add totp: store secret failed", tx.error());
    co_return;
  }
  const postgres::QueryOptions in_tx{.deadline = std::nullopt, .tx = tx->get()};
  if (auto stored = co_await auth->deps_.totp->Replace(account->id, secret, *step, in_tx);
      !stored) {
    FailInternal(*auth->deps_.log, res, "add totp: store secret failed", stored.error());
    co_return;
  }
  // A named value, not a braced temporary in the call: g++ 12 destroys such
  // a coroutine argument twice.
  const session::Store::Guard old_app{session::Store::Guard::Factor::kApp, ""};
  auto ended = co_await EndFactorSessionsAndCommit(req, account->id, old_app, **tx);
  if (!ended) {
    FailInternal(*auth->deps_.log, res, "add totp: store secret failed", ended.error());
    co_return;
  }
  std::vector<std::string> del_args{"DEL", key};
  if (auto del = co_await auth->deps_.rdb->Do(std::move(del_args)); !del) {
    auth->deps_.log->Warn("add totp: drop pending secret failed", {{"error", del.error()}});
  }
  std::string detail = replaced ? "app replaced" : "app set up";
  if (*ended > 0) detail += "; sessions ended: " + std::to_string(*ended);
  co_await auth->deps_.audit->Record(
      AuditEvent(req, "totp_replaced", account->id, true, std::move(detail)));
  WriteJSON(res, 200, R"({"status":"ok"})");
}

}  // namespace server
