// Authenticator apps: enrolment (a new secret and its QR code, then the first
// code from the app) and sign-in with a six-digit code.
#include "audit/audit.hpp"
#include "invite/store.hpp"
#include "logging/logging.hpp"
#include "ratelimit/ratelimit.hpp"
#include "recovery/store.hpp"
#include "server/auth.hpp"
#include "server/body.hpp"
#include "server/helpers.hpp"
#include "server/outcomes.hpp"
#include "server/return_to.hpp"
#include "totp/params.hpp"
#include "totp/secret.hpp"
#include "totp/store.hpp"
#include "totp/validate.hpp"
#include "user/names.hpp"
#include "user/store.hpp"
#include "user/user.hpp"
#include "util/json_writer.hpp"

namespace server {

boost::asio::awaitable<bool> authHandler::acceptCode(const user::User& account,
                                                     const std::string& code,
                                                     const std::string& secret,
                                                     std::string_view log_area) const {
  auto step =
      totp::ValidateStep(code, secret, std::chrono::time_point_cast<std::chrono::seconds>(now()));
  if (!step) co_return false;
  auto fresh = co_await totp->AcceptStep(account.id, secret, *step);
  if (!fresh) {
    // Unknown whether the step was used: refusing costs the user a retry,
    // accepting could let a replay in.
    log->Error(std::string(log_area) + ": used-code check failed", {{"error", fresh.error()}});
    co_return false;
  }
  co_return *fresh;
}

boost::asio::awaitable<void> authHandler::totpSetupBegin(http::Request& req,
                                                         http::Response& res) const {
  std::string email, username, invite_token, grant;
  if (!readBody(req, res,
                {TextField("email", &email), TextField("username", &username),
                 TextField("invite_token", &invite_token), TextField("enrolment_grant", &grant)}))
    co_return;
  if (email.empty()) {
    writeError(res, 400, "email is required");
    co_return;
  }
  auto found =
      co_await enrolmentAccount(req, res, email, invite_token, grant,
                                {false, "totp setup", "account already exists; use /login"});
  if (!found) co_return;
  const user::User& account = *found;

  auto key = totp::GenerateSecret(account.email, totp::kIssuer);
  if (!key) {
    log->Error("totp setup: generate secret failed", {{"error", key.error()}});
    writeInternalError(res);
    co_return;
  }
  if (auto stored = co_await totp->CreateOrUpdate(account.id, key->secret); !stored) {
    log->Error("totp setup: store secret failed", {{"error", stored.error()}});
    writeInternalError(res);
    co_return;
  }
  util::JSONWriter w;
  w.BeginObject();
  w.Key("qr_data_uri");
  w.String(key->qr_data_uri);
  w.Key("secret");
  w.String(key->secret);
  w.Key("user_id");
  w.Int(account.id);
  w.EndObject();
  writeJSON(res, 200, w.Take());
}

boost::asio::awaitable<void> authHandler::totpSetupFinish(http::Request& req,
                                                          http::Response& res) const {
  std::string email, code, invite_token;
  if (!readBody(req, res,
                {TextField("email", &email), TextField("code", &code),
                 TextField("invite_token", &invite_token)}))
    co_return;
  if (email.empty() || code.empty()) {
    writeError(res, 400, "email and code are required");
    co_return;
  }
  auto account = co_await users->GetByEmail(email);
  if (!account) {
    writeError(res, 404, "user not found");
    co_return;
  }
  if (account->status == user::kStatusDisabled) {
    writeError(res, 403, "account disabled");
    co_return;
  }
  auto secret = co_await totp->GetSecret(account->id);
  if (!secret) {
    writeError(res, 400, "no TOTP secret found; start setup first");
    co_return;
  }
  auto attempt = co_await beginAttempt(req, res, *account, "register_finish", "totp setup", true);
  if (attempt.refused) co_return;
  if (!co_await acceptCode(*account, code, *secret, "totp setup")) {
    co_await audit->Record(
        auditEvent(req, "register_finish", account->id, false, "totp code invalid"));
    writeError(res, 401, "invalid code");
    co_return;
  }
  co_await forgiveAttempt(req, *account, attempt);
  // A recovery link marks the secret verified, uses itself up and, when it
  // replaces, removes every passkey and session, all in one statement.
  if (co_await isRecoveryLink(invite_token)) {
    auto used = co_await recoveries->UseForApp(invite_token, account->id);
    if (!used) {
      if (used.error().Is(recovery::ErrNotFound)) {
        co_await refuseRecovery(req, res, account->id);
      } else {
        log->Error("totp setup: mark verified failed", {{"error", used.error()}});
        writeInternalError(res);
      }
      co_return;
    }
    co_await auditRecovery(req, account->id, *used);
  } else {
    if (auto marked = co_await totp->MarkVerified(account->id); !marked) {
      log->Error("totp setup: mark verified failed", {{"error", marked.error()}});
      writeInternalError(res);
      co_return;
    }
    if (!invite_token.empty()) {
      auto consumed = co_await invites->Consume(invite_token);
      if (!consumed) log->Warn("totp setup: consume invite failed", {{"error", consumed.error()}});
    }
  }
  auto passkeys = co_await users->CountCredentials(account->id);
  if (!passkeys) {
    log->Error("totp setup: count credentials failed", {{"error", passkeys.error()}});
    writeInternalError(res);
    co_return;
  }
  const std::int64_t enrolled = *passkeys + 1;
  const std::int64_t min_creds = cfg.MinCredentialsForActive > 0 ? cfg.MinCredentialsForActive : 1;
  std::string status(user::kStatusPending);
  if (enrolled >= min_creds) {
    // Only a pending account moves: a disabled one stays disabled.
    auto set = co_await users->Activate(account->id);
    if (!set) {
      log->Error("totp setup: set status failed", {{"error", set.error()}});
      writeInternalError(res);
      co_return;
    }
    status = *set;
    if (status == user::kStatusActive) {
      if (auto role = co_await users->AssignRole(account->id, std::string(user::kRolePlayer));
          !role) {
        log->Warn("totp setup: assign player role failed", {{"error", role.error()}});
      }
    }
    if (status == user::kStatusActive && account->status != user::kStatusActive) {
      countActivation();
    }
  }
  co_await audit->Record(
      auditEvent(req, "register_finish", account->id, true,
                 "totp verified; enrolled=" + std::to_string(enrolled) + " status=" + status));
  // g++ 12 destroys a co_await result inside ?: twice: a plain if.
  std::string grant;
  if (status == user::kStatusPending) grant = co_await issueGrant(account->id, "totp setup");
  util::JSONWriter w;
  w.BeginObject();
  w.Key("enrolled_count");
  w.Int(enrolled);
  if (!grant.empty()) {
    w.Key("enrolment_grant");
    w.String(grant);
  }
  w.Key("status");
  w.String(status);
  w.Key("user_id");
  w.Int(account->id);
  w.EndObject();
  writeJSON(res, 200, w.Take());
}

boost::asio::awaitable<void> authHandler::totpLogin(http::Request& req, http::Response& res) const {
  std::string email, code, return_to;
  if (!readBody(req, res,
                {TextField("email", &email), TextField("code", &code),
                 TextField("return_to", &return_to)}))
    co_return;
  if (email.empty() || code.empty()) {
    writeError(res, 400, "email and code are required");
    co_return;
  }
  auto account = co_await users->GetByEmail(email);
  if (!account) {
    writeError(res, 401, "invalid credentials");
    co_return;
  }
  if (account->status == user::kStatusDisabled) {
    writeError(res, 403, "account disabled");
    co_return;
  }
  if (account->status != user::kStatusActive) {
    writeError(res, 403, "account registration incomplete");
    co_return;
  }
  auto secret = co_await totp->GetSecret(account->id);
  auto verified = co_await totp->HasVerified(account->id);
  if (!secret || !verified || !*verified) {
    writeError(res, 401, "invalid credentials");
    co_return;
  }
  auto attempt = co_await beginAttempt(req, res, *account, "login_finish", "totp login", true);
  if (attempt.refused) co_return;
  if (!co_await acceptCode(*account, code, *secret, "totp login")) {
    co_await audit->Record(
        auditEvent(req, "login_finish", account->id, false, "totp code invalid"));
    writeError(res, 401, "invalid code");
    co_return;
  }
  co_await forgiveAttempt(req, *account, attempt);
  if (auto u = co_await users->UpdateLastLogin(account->id); !u) {
    log->Warn("totp login: update last_login_at failed", {{"error", u.error()}});
  }
  auto sid = co_await issueSession(req, res, account->id, "totp login");
  if (!sid) co_return;
  co_await audit->Record(auditEvent(req, "login_finish", account->id, true, "totp login success"));
  writeSignedIn(res, *sid, *account, AcceptReturnTo(return_to, cfg.ReturnOrigins));
}

}  // namespace server
