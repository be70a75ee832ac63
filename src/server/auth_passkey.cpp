// Passkey registration and login: begin hands the browser WebAuthn options
// and keeps the ceremony state in Redis; finish takes the state back out,
// verifies the browser's response and acts on it.
#include "accounts/policy.hpp"
#include "audit/audit.hpp"
#include "authn/challenge_store.hpp"
#include "authn/response.hpp"
#include "authn/txn_id.hpp"
#include "invite/store.hpp"
#include "logging/logging.hpp"
#include "postgres/pool.hpp"
#include "ratelimit/ratelimit.hpp"
#include "recovery/store.hpp"
#include "server/auth.hpp"
#include "server/body.hpp"
#include "server/helpers.hpp"
#include "server/outcomes.hpp"
#include "server/reply.hpp"
#include "server/return_to.hpp"
#include "server/sign_in.hpp"
#include "session/session.hpp"
#include "user/names.hpp"
#include "user/store.hpp"
#include "user/user.hpp"
#include "util/encoding.hpp"

namespace server {

using namespace std::chrono_literals;

authn::WebAuthnUser WebAuthnUser(const user::User& u, std::vector<user::Credential> creds) {
  authn::WebAuthnUser w;
  w.account.id = u.id;
  w.account.email = u.email;
  w.account.username = u.username;
  w.account.webauthn_handle = u.webauthn_handle;
  w.credentials = std::move(creds);
  return w;
}

boost::asio::awaitable<void> AuthHandler::RegisterBegin(http::Request& req,
                                                        http::Response& res) const {
  std::string email, username, invite_token, grant;
  if (!ReadBody(req, res,
                {TextField("email", &email), TextField("username", &username),
                 TextField("invite_token", &invite_token), TextField("enrolment_grant", &grant)}))
    co_return;
  if (email.empty()) {
    WriteError(res, 400, "email is required");
    co_return;
  }

  auto found = co_await EnrolmentAccount(
      req, res, email, invite_token, grant,
      {true, "register", "account already exists; use /auth/webauthn/login"});
  if (!found) co_return;
  const user::User& account = *found;

  auto creds = co_await users_->ListCredentials(account.id);
  if (!creds) {
    FailInternal(*log_, res, "register: list credentials failed", creds.error());
    co_return;
  }
  const std::int64_t enrolled = std::int64_t(creds->size());
  auto start = authn_->BeginRegistration(WebAuthnUser(account, std::move(*creds)));
  if (!start) {
    FailInternal(*log_, res, "register: begin failed", start.error());
    co_return;
  }
  JSONReply reply;
  reply.Int("enrolled_count", enrolled).Int("user_id", account.id);
  std::string options = authn::ToJSON(start->options);
  co_await StartCeremony(res, authn::kKindRegister, std::move(start->state), std::move(options),
                         std::move(reply), "register");
}

boost::asio::awaitable<void> AuthHandler::RegisterFinish(http::Request& req,
                                                         http::Response& res) const {
  std::string txn_id, response, invite_token;
  if (!ReadBody(req, res,
                {TextField("txn_id", &txn_id), RawField("response", &response),
                 TextField("invite_token", &invite_token)}))
    co_return;
  if (txn_id.empty() || response.empty()) {
    WriteError(res, 400, "txn_id and response are required");
    co_return;
  }
  auto state = co_await challenges_->Get(std::string(authn::kKindRegister), txn_id);
  if (!state) {
    co_await audit_->Record(AuditEvent(req, "register_finish", 0, false, "txn expired or unknown"));
    WriteError(res, 400, "transaction expired or unknown");
    co_return;
  }
  auto found = co_await users_->GetByHandleWithCredentials(state->user_id);
  auto& account = found.account;
  if (!account) {
    FailInternal(*log_, res, "register: user lookup by handle failed", account.error());
    co_return;
  }
  if (account->status == user::kStatusDisabled) {
    co_await audit_->Record(
        AuditEvent(req, "register_finish", account->id, false, "account disabled"));
    WriteError(res, 403, "account disabled");
    co_return;
  }
  auto& creds = found.credentials;
  if (!creds) {
    FailInternal(*log_, res, "register: list credentials failed", creds.error());
    co_return;
  }
  auto parsed = authn::ParseRegistrationResponse(response);
  if (!parsed) {
    WriteError(res, 400, "invalid credential response");
    co_return;
  }
  auto cred =
      authn_->FinishRegistration(WebAuthnUser(*account, std::move(*creds)), *state, *parsed);
  if (!cred) {
    log_->Warn("register: credential verification failed",
               {{"error", cred.error()}, {"user_id", account->id}});
    co_await audit_->Record(
        AuditEvent(req, "register_finish", account->id, false, "credential verification failed"));
    WriteError(res, 400, "credential verification failed");
    co_return;
  }
  // A credential id is one authenticator's: never a second account's, nor
  // the same account's twice.
  auto duplicate = [&]() -> boost::asio::awaitable<void> {
    co_await audit_->Record(
        AuditEvent(req, "register_finish", account->id, false, "credential already registered"));
    WriteError(res, 409, "credential already registered");
  };
  // Asked before the transaction starts: a caller holding a pooled
  // connection never waits for a second one.
  const bool recovery_link = co_await IsRecoveryLink(invite_token);
  // The credential, the invitation (or recovery link), the status and the
  // role are one transaction: a failure part-way must not leave a stored
  // credential on an account that stays pending (or a link spent for nothing).
  auto tx = co_await pool_->Begin();
  if (!tx) {
    FailInternal(*log_, res, "register: store credential failed", tx.error());
    co_return;
  }
  const postgres::QueryOptions in_tx{.deadline = std::nullopt, .tx = tx->get()};
  // A recovery link stores the passkey, uses itself up and, when it replaces,
  // removes every other factor and session, all in one statement.
  std::optional<recovery::Used> recovered;
  if (recovery_link) {
    auto used = co_await recoveries_->UseForPasskey(invite_token, account->id, *cred, in_tx);
    if (!used) {
      if (used.error().Is(recovery::ErrNotFound)) {
        tx->reset();  // rolls back before the audit takes a connection of its own
        co_await RefuseRecovery(req, res, account->id);
      } else if (used.error().code() == postgres::kUniqueViolation) {
        tx->reset();
        co_await duplicate();
      } else {
        FailInternal(*log_, res, "register: store credential failed", used.error());
      }
      co_return;
    }
    recovered = *used;
  }
  if (!recovered) {
    auto stored = co_await users_->AddCredential(account->id, *cred, in_tx);
    if (!stored && stored.error().Is(user::ErrConflict)) {
      tx->reset();
      co_await duplicate();
      co_return;
    }
    if (!stored) {
      FailInternal(*log_, res, "register: store credential failed", stored.error());
      co_return;
    }
    if (!invite_token.empty()) {
      auto consumed = co_await invites_->Consume(invite_token, in_tx);
      if (!consumed) log_->Warn("register: consume invite failed", {{"error", consumed.error()}});
    }
  }
  auto enrolled = co_await policy_->EnrolledCount(account->id, in_tx);
  if (!enrolled) {
    FailInternal(*log_, res, "register: count credentials failed", enrolled.error());
    co_return;
  }
  const ActivationLog how{"register", logging::Level::Error};
  auto status = co_await ActivateIfEnough(*account, *enrolled, how, in_tx);
  if (!status) {
    WriteInternalError(res, status.error());
    co_return;
  }
  if (auto committed = co_await (*tx)->Commit(); !committed) {
    FailInternal(*log_, res, "register: store credential failed", committed.error());
    co_return;
  }
  if (*status == user::kStatusActive && account->status != user::kStatusActive) CountActivation();
  if (recovered) co_await AuditRecovery(req, account->id, *recovered);
  log_->Info("register: credential stored", {{"user_id", account->id},
                                             {"credential_id", util::HexEncode(cred->id)},
                                             {"enrolled_count", *enrolled},
                                             {"status", *status}});
  co_await audit_->Record(AuditEvent(
      req, "register_finish", account->id, true,
      "credential stored; enrolled=" + std::to_string(*enrolled) + " status=" + *status));
  // g++ 12 destroys a co_await result inside ?: twice: a plain if.
  std::string grant;
  if (*status == user::kStatusPending) grant = co_await IssueGrant(account->id, "register");
  JSONReply reply;
  if (!grant.empty()) reply.String("enrolment_grant", grant);
  reply.Int("enrolled_count", *enrolled)
      .Bool("session_issued", false)
      .String("status", *status)
      .Int("user_id", account->id)
      .Write(res, 200);
}

boost::asio::awaitable<void> AuthHandler::LoginBegin(http::Request& req,
                                                     http::Response& res) const {
  std::string email;
  if (!ReadBody(req, res, {TextField("email", &email)})) co_return;
  if (email.empty()) {
    WriteError(res, 400, "email is required");
    co_return;
  }
  // The account and its passkeys in one round trip; each result is looked at
  // where the step it stands for comes.
  auto found = co_await users_->GetByEmailWithCredentials(email);
  auto& account = found.account;
  if (!account && account.error().Is(user::ErrNotFound)) {
    // Same shape of reply as for a real account; nothing is stored.
    std::string txn = authn::NewTxnID().value_or("");
    JSONReply().Raw("options", R"({"publicKey":{}})").String("txn_id", txn).Write(res, 200);
    co_return;
  }
  if (!account) {
    FailInternal(*log_, res, "login: get user failed", account.error());
    co_return;
  }
  if (account->status == user::kStatusDisabled) {
    co_await audit_->Record(AuditEvent(req, "login_begin", account->id, false, "account disabled"));
    WriteError(res, 403, "account disabled");
    co_return;
  }
  if (account->status != user::kStatusActive) {
    co_await audit_->Record(AuditEvent(req, "login_begin", account->id, false, "account pending"));
    WriteError(res, 403, "account registration incomplete; add another authenticator");
    co_return;
  }
  auto& creds = found.credentials;
  if (!creds) {
    FailInternal(*log_, res, "login: list credentials failed", creds.error());
    co_return;
  }
  if (creds->empty()) {
    // An account enrolled with an authenticator app only: a normal case.
    WriteError(res, 400, "no passkey registered; sign in with your authenticator app");
    co_return;
  }
  auto start = authn_->BeginLogin(WebAuthnUser(*account, std::move(*creds)));
  if (!start) {
    FailInternal(*log_, res, "login: begin failed", start.error());
    co_return;
  }
  std::string options = authn::ToJSON(start->options);
  const bool started = co_await StartCeremony(res, authn::kKindLogin, std::move(start->state),
                                              std::move(options), JSONReply(), "login");
  if (!started) co_return;
  co_await audit_->Record(AuditEvent(req, "login_begin", account->id, true, "challenge issued"));
}

boost::asio::awaitable<void> AuthHandler::LoginFinish(http::Request& req,
                                                      http::Response& res) const {
  std::string txn_id, response, return_to;
  if (!ReadBody(req, res,
                {TextField("txn_id", &txn_id), RawField("response", &response),
                 TextField("return_to", &return_to)}))
    co_return;
  if (txn_id.empty() || response.empty()) {
    WriteError(res, 400, "txn_id and response are required");
    co_return;
  }
  auto state = co_await challenges_->Get(std::string(authn::kKindLogin), txn_id);
  if (!state) {
    co_await audit_->Record(AuditEvent(req, "login_finish", 0, false, "txn expired or unknown"));
    WriteError(res, 400, "transaction expired or unknown");
    co_return;
  }
  // A discoverable ceremony names no account: the passkey's user handle does.
  if (state->user_id.empty()) {
    if (auto named = authn::ParseAssertionResponse(response)) state->user_id = named->user_handle;
  }
  auto found = co_await users_->GetByHandleWithCredentials(state->user_id);
  auto& account = found.account;
  if (!account && !account.error().Is(user::ErrNotFound)) {
    // A failed look-up is not a refused login: answering "login failed" would
    // spend the person's ceremony and hide the outage.
    FailInternal(*log_, res, "login: user lookup by handle failed", account.error());
    co_return;
  }
  if (!account) {
    log_->Warn("login: user lookup by handle failed", {{"error", account.error()}});
    co_await audit_->Record(AuditEvent(req, "login_finish", 0, false, "user handle not found"));
    WriteError(res, 401, "login failed");
    co_return;
  }
  // Disabled between begin and finish: no session.
  if (account->status == user::kStatusDisabled) {
    co_await audit_->Record(
        AuditEvent(req, "login_finish", account->id, false, "account disabled"));
    WriteError(res, 403, "account disabled");
    co_return;
  }
  // Reached without an e-mail address, the begin step could not check this.
  if (account->status != user::kStatusActive) {
    co_await audit_->Record(AuditEvent(req, "login_finish", account->id, false, "account pending"));
    WriteError(res, 403, "account registration incomplete; add another authenticator");
    co_return;
  }
  auto attempt = co_await BeginAttempt(req, res, *account, "login_finish", "login", false);
  if (attempt.refused) co_return;
  auto& creds = found.credentials;
  if (!creds) {
    FailInternal(*log_, res, "login: list credentials failed", creds.error());
    co_return;
  }
  auto parsed = authn::ParseAssertionResponse(response);
  if (!parsed) {
    co_await audit_->Record(
        AuditEvent(req, "login_finish", account->id, false, "malformed assertion response"));
    WriteError(res, 400, "invalid assertion response");
    co_return;
  }
  auto cred = authn_->FinishLogin(WebAuthnUser(*account, std::move(*creds)), *state, *parsed);
  if (!cred) {
    log_->Warn("login: assertion verification failed",
               {{"error", cred.error()}, {"user_id", account->id}});
    co_await audit_->Record(
        AuditEvent(req, "login_finish", account->id, false, "assertion verification failed"));
    WriteError(res, 401, "login failed");
    co_return;
  }
  co_await ForgiveAttempt(req, *account, attempt);
  SignInWrites writes;
  if (cred->clone_warning) {
    // The signature is good but the counter did not advance: the login goes
    // on, and the operator gets to see it.
    log_->Warn("login: possible cloned authenticator",
               {{"user_id", account->id}, {"credential_id", util::HexEncode(cred->id)}});
    writes.before =
        AuditEvent(req, "login_finish", account->id, true, "possible cloned authenticator");
  }
  writes.credential = std::move(*cred);
  writes.issued = AuditEvent(req, "login_finish", account->id, true, "session issued");
  writes.on_issued = [&](const session::Session& s) {
    log_->Info("login: success",
               {{"user_id", account->id}, {"session_hash", session::LogHash(s.id)}});
  };
  const SignInDeps deps{*pool_, *audit_, cfg_, *log_};
  auto issued = co_await SignIn(deps, req, res, account->id, "login", std::move(writes));
  if (!issued) co_return;
  WriteSignedIn(res, issued->id, *account, AcceptReturnTo(return_to, cfg_.return_origins));
}

}  // namespace server
