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

// Runs both passkey ceremonies, each split over two requests that are joined only by a txn_id. A
// begin loads the account with its passkeys, asks the WebAuthn service for options and state, and
// leaves both to StartCeremony. The matching finish fetches that state by kind and txn_id, finds
// the account by the handle in it, and has the service verify the response before anything is
// stored or issued. Registration then goes through WriteEnrolment, login through SignIn.
// WebAuthnUser joins account and passkeys into the form that all these service calls take.
authn::WebAuthnUser WebAuthnUser(const user::User& u, std::vector<user::Credential> creds) {
  authn::WebAuthnUser w;
  w.account.id = u.id;
  w.account.email = u.email;
  w.account.username = u.username;
  w.account.webauthn_handle = u.webauthn_handle;
  w.credentials = std::move(creds);
  return w;
}

// Starts a registration for a new or a still pending account. EnrolmentAccount decides whether the
// request may go on and has written the refusal when it returns nothing, so this method just stops
// then.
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

  std::string recovery_hash;
  auto found = co_await EnrolmentAccount(
      req, res, email, invite_token, grant,
      {true, "register", "account already exists; use /auth/webauthn/login"}, &recovery_hash);
  if (!found) co_return;
  // From here on the account is used, not the request's fields: an invitation's address and
  // username win over what the request said.
  const user::User& account = *found;

  auto creds = co_await deps_.users->ListCredentials(account.id);
  if (!creds) {
    FailInternal(*deps_.log, res, "register: list credentials failed", creds.error());
    co_return;
  }
  // The size is taken before the list is moved into the service call. It counts the passkeys
  // listed here, while the finish reports the policy's count.
  const std::int64_t enrolled = std::int64_t(creds->size());
  auto start = deps_.authn->BeginRegistration(WebAuthnUser(account, std::move(*creds)));
  if (!start) {
    FailInternal(*deps_.log, res, "register: begin failed", start.error());
    co_return;
  }
  // The finish uses this link up, whether or not its request names it.
  start->state.recovery_link = std::move(recovery_hash);
  JSONReply reply;
  reply.Int("enrolled_count", enrolled).Int("user_id", account.id);
  std::string options = authn::ToJSON(start->options);
  co_await StartCeremony(res, authn::kKindRegister, std::move(start->state), std::move(options),
                         std::move(reply), "register");
}

// Verifies the new passkey and stores it. The checks run from state to account to signature to
// recovery link, and the first write to the account comes after all of them, so a refused finish
// leaves its authenticators as they were.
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
  auto state = co_await deps_.challenges->Get(std::string(authn::kKindRegister), txn_id);
  if (!state) {
    co_await deps_.audit->Record(
        AuditEvent(req, "register_finish", 0, false, "txn expired or unknown"));
    WriteError(res, 400, "transaction expired or unknown");
    co_return;
  }
  // The handle comes from the stored state, not from the request, so a finish can only add to the
  // account its begin was for. One look-up gives two results: the account is judged first, the
  // passkey list only once the status is known to allow the step.
  auto found = co_await deps_.users->GetByHandleWithCredentials(state->user_id);
  auto& account = found.account;
  if (!account) {
    FailInternal(*deps_.log, res, "register: user lookup by handle failed", account.error());
    co_return;
  }
  // Asked again although the begin has passed, because the account may have been disabled while
  // the browser was busy with the ceremony.
  if (account->status == user::Status::kDisabled) {
    co_await deps_.audit->Record(
        AuditEvent(req, "register_finish", account->id, false, "account disabled"));
    WriteError(res, 403, "account disabled");
    co_return;
  }
  auto& creds = found.credentials;
  if (!creds) {
    FailInternal(*deps_.log, res, "register: list credentials failed", creds.error());
    co_return;
  }
  auto parsed = authn::ParseRegistrationResponse(response);
  if (!parsed) {
    WriteError(res, 400, "invalid credential response");
    co_return;
  }
  auto cred =
      deps_.authn->FinishRegistration(WebAuthnUser(*account, std::move(*creds)), *state, *parsed);
  if (!cred) {
    deps_.log->Warn("register: credential verification failed",
                    {{"error", cred.error()}, {"user_id", account->id}});
    co_await deps_.audit->Record(
        AuditEvent(req, "register_finish", account->id, false, "credential verification failed"));
    WriteError(res, 400, "credential verification failed");
    co_return;
  }
  // The road is the begin's: a finish naming another recovery link than the
  // one its begin was authorised by changes nothing.
  bool other_link = false;
  // A token with the begin's own hash needs no look-up. With an ordinary invitation recovery_link
  // is empty, the hashes differ, IsRecoveryLink says false and the finish goes on. If the begin
  // used link A and the finish names link B, the answer is true and the finish is refused.
  if (!invite_token.empty() && recovery::TokenHash(invite_token) != state->recovery_link) {
    other_link = co_await IsRecoveryLink(invite_token);
  }
  if (other_link) {
    co_await RefuseRecovery(req, res, account->id);
    co_return;
  }
  // The callbacks hold references to cred, state and account. These live in this coroutine's
  // frame, which stays alive while WriteEnrolment is awaited below; factor must not outlive it.
  const FactorWrite factor{
      .area = "register",
      .write_failed = "register: store credential failed",
      .role_failure = logging::Level::Error,
      .use_link =
          [&](postgres::QueryOptions tx) {
            return deps_.recoveries->UseForPasskey(state->recovery_link, account->id, *cred, tx);
          },
      .store =
          [&](postgres::QueryOptions tx) {
            return deps_.users->AddCredential(account->id, *cred, tx);
          },
      // A credential id is one authenticator's: never a second account's,
      // nor the same account's twice.
      .refused = [](const util::Error& e) -> std::optional<WriteRefusal> {
        // The conflict can arrive as the store's own error or as the database's unique violation,
        // and both give 409. Any other error returns nullopt, which WriteEnrolment turns into a
        // 500.
        if (!e.Is(user::ErrConflict) && e.code() != postgres::kUniqueViolation) return std::nullopt;
        return WriteRefusal{409, "credential already registered", "credential already registered"};
      },
  };
  // Built outside the co_await expression: g++ 12 miscompiles braced
  // initialiser lists inside it.
  const Road road{state->recovery_link, invite_token};
  auto enrolled = co_await WriteEnrolment(req, res, *account, road, factor);
  if (!enrolled) co_return;
  deps_.log->Info("register: credential stored", {{"user_id", account->id},
                                                  {"credential_id", util::HexEncode(cred->id)},
                                                  {"enrolled_count", enrolled->count},
                                                  {"status", user::StatusName(enrolled->status)}});
  // Recorded after WriteEnrolment has committed, so a success row never stands for a passkey that
  // was rolled back.
  co_await deps_.audit->Record(
      AuditEvent(req, "register_finish", account->id, true,
                 "credential stored; enrolled=" + std::to_string(enrolled->count) +
                     " status=" + std::string(user::StatusName(enrolled->status))));
  JSONReply reply = co_await EnrolledReply(*account, *enrolled, "register");
  // Registration does not sign the person in: no session is made on this path, and the page is
  // told so.
  reply.Bool("session_issued", false).Write(res, 200);
}

// Starts a login for a known address. Only an active account with at least one passkey gets a
// challenge, and the status is checked before the passkey list, so a pending account hears that it
// is incomplete even when listing failed.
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
  auto found = co_await deps_.users->GetByEmailWithCredentials(email);
  auto& account = found.account;
  if (!account && account.error().Is(user::ErrNotFound)) {
    // Same shape of reply as for a real account; nothing is stored.
    std::string txn = authn::NewTxnID().value_or("");
    // A finish sent with this txn_id finds no state and ends at "transaction expired or unknown".
    JSONReply().Raw("options", R"({"publicKey":{}})").String("txn_id", txn).Write(res, 200);
    co_return;
  }
  if (!account) {
    FailInternal(*deps_.log, res, "login: get user failed", account.error());
    co_return;
  }
  if (account->status == user::Status::kDisabled) {
    co_await deps_.audit->Record(
        AuditEvent(req, "login_begin", account->id, false, "account disabled"));
    WriteError(res, 403, "account disabled");
    co_return;
  }
  // Disabled accounts have left above, so this catches every other status that is not active.
  if (account->status != user::Status::kActive) {
    co_await deps_.audit->Record(
        AuditEvent(req, "login_begin", account->id, false, "account pending"));
    WriteError(res, 403, "account registration incomplete; add another authenticator");
    co_return;
  }
  auto& creds = found.credentials;
  if (!creds) {
    FailInternal(*deps_.log, res, "login: list credentials failed", creds.error());
    co_return;
  }
  if (creds->empty()) {
    // An account enrolled with an authenticator app only: a normal case.
    WriteError(res, 400, "no passkey registered; sign in with your authenticator app");
    co_return;
  }
  auto start = deps_.authn->BeginLogin(WebAuthnUser(*account, std::move(*creds)));
  if (!start) {
    FailInternal(*deps_.log, res, "login: begin failed", start.error());
    co_return;
  }
  std::string options = authn::ToJSON(start->options);
  // StartCeremony answers a failure itself. The result is kept so that "challenge issued" is
  // audited only when the state was really stored.
  const bool started = co_await StartCeremony(res, authn::kKindLogin, std::move(start->state),
                                              std::move(options), JSONReply(), "login");
  if (!started) co_return;
  co_await deps_.audit->Record(
      AuditEvent(req, "login_begin", account->id, true, "challenge issued"));
}

// Verifies the assertion and opens the session. It serves both begins, with and without an
// address, so the account's status is checked in full here and not taken over from the begin.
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
  auto state = co_await deps_.challenges->Get(std::string(authn::kKindLogin), txn_id);
  if (!state) {
    co_await deps_.audit->Record(
        AuditEvent(req, "login_finish", 0, false, "txn expired or unknown"));
    WriteError(res, 400, "transaction expired or unknown");
    co_return;
  }
  // A discoverable ceremony names no account: the passkey's user handle does.
  if (state->user_id.empty()) {
    // The handle is only a claim at this point; FinishLogin must still verify the response against
    // that account's passkeys. A response that cannot be parsed is not refused here: the handle
    // stays empty and the look-up below decides.
    if (auto named = authn::ParseAssertionResponse(response)) state->user_id = named->user_handle;
  }
  auto found = co_await deps_.users->GetByHandleWithCredentials(state->user_id);
  auto& account = found.account;
  if (!account && !account.error().Is(user::ErrNotFound)) {
    // A failed look-up is not a refused login: answering "login failed" would
    // spend the person's ceremony and hide the outage.
    FailInternal(*deps_.log, res, "login: user lookup by handle failed", account.error());
    co_return;
  }
  if (!account) {
    deps_.log->Warn("login: user lookup by handle failed", {{"error", account.error()}});
    co_await deps_.audit->Record(
        AuditEvent(req, "login_finish", 0, false, "user handle not found"));
    WriteError(res, 401, "login failed");
    co_return;
  }
  // Disabled between begin and finish: no session.
  if (account->status == user::Status::kDisabled) {
    co_await deps_.audit->Record(
        AuditEvent(req, "login_finish", account->id, false, "account disabled"));
    WriteError(res, 403, "account disabled");
    co_return;
  }
  // Reached without an e-mail address, the begin step could not check this.
  if (account->status != user::Status::kActive) {
    co_await deps_.audit->Record(
        AuditEvent(req, "login_finish", account->id, false, "account pending"));
    WriteError(res, 403, "account registration incomplete; add another authenticator");
    co_return;
  }
  // Counted before the response is judged, so a wrong one is already in the window when it fails.
  // It needs the account, as the window is per address and account. The false leaves the code
  // budget out, which is for authenticator-app codes.
  auto attempt = co_await BeginAttempt(req, res, *account, "login_finish", "login", false);
  if (attempt.refused) co_return;
  auto& creds = found.credentials;
  if (!creds) {
    FailInternal(*deps_.log, res, "login: list credentials failed", creds.error());
    co_return;
  }
  // Parsed here for both kinds of login, since the parse above ran only for a ceremony without an
  // account and kept just the handle. A malformed response keeps its attempt counted, as does one
  // that fails verification.
  auto parsed = authn::ParseAssertionResponse(response);
  if (!parsed) {
    co_await deps_.audit->Record(
        AuditEvent(req, "login_finish", account->id, false, "malformed assertion response"));
    WriteError(res, 400, "invalid assertion response");
    co_return;
  }
  auto cred = deps_.authn->FinishLogin(WebAuthnUser(*account, std::move(*creds)), *state, *parsed);
  if (!cred) {
    deps_.log->Warn("login: assertion verification failed",
                    {{"error", cred.error()}, {"user_id", account->id}});
    co_await deps_.audit->Record(
        AuditEvent(req, "login_finish", account->id, false, "assertion verification failed"));
    WriteError(res, 401, "login failed");
    co_return;
  }
  // Taken back as soon as the passkey is proved, so a failure later in SignIn does not count as a
  // failed login.
  co_await ForgiveAttempt(req, *account, attempt);
  SignInWrites writes;
  if (cred->clone_warning) {
    // The signature is good but the counter did not advance: the login goes
    // on, and the operator gets to see it.
    deps_.log->Warn("login: possible cloned authenticator",
                    {{"user_id", account->id}, {"credential_id", util::HexEncode(cred->id)}});
    // The row says true because the login is not refused; the detail is what marks it out from an
    // ordinary success. It is handed to SignIn with the other writes instead of being recorded
    // here.
    writes.before =
        AuditEvent(req, "login_finish", account->id, true, "possible cloned authenticator");
  }
  // Names the passkey this sign-in rests on. The id, like the verified flag below, is read before
  // cred is moved into writes.credential; afterwards cred must not be used.
  writes.guard = session::Store::Guard{session::Store::Guard::Factor::kPasskey, cred->id};
  // Whether the authenticator verified the person (PIN, biometrics) or only
  // their presence: what a relying application may ask about the sign-in.
  const bool verified = cred->flags.user_verified;
  writes.credential = std::move(*cred);
  writes.issued =
      AuditEvent(req, "login_finish", account->id, true,
                 verified ? "session issued; user verified" : "session issued; user not verified");
  // Logs a hash of the session id, because the id itself is what the browser gets as its session.
  // The references it holds stay valid while SignIn is awaited below.
  writes.on_issued = [&](const session::Session& s) {
    deps_.log->Info("login: success",
                    {{"user_id", account->id}, {"session_hash", session::LogHash(s.id)}});
  };
  const SignInDeps deps{*deps_.pool, *deps_.audit, deps_.cfg, *deps_.log};
  auto issued = co_await SignIn(deps, req, res, account->id, "login", std::move(writes));
  if (!issued) co_return;
  // Reached only with an issued session. The requested target is passed through AcceptReturnTo
  // with the configured origins, and the reply carries return_to only when it was accepted.
  WriteSignedIn(res, issued->id, *account, AcceptReturnTo(return_to, deps_.cfg.return_origins));
}

}  // namespace server
