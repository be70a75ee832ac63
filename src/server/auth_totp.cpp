// Authenticator apps: enrolment (a new secret and its QR code, then the first
// code from the app) and sign-in with a six-digit code.
#include <optional>

#include "audit/audit.hpp"
#include "invite/store.hpp"
#include "logging/logging.hpp"
#include "ratelimit/ratelimit.hpp"
#include "recovery/store.hpp"
#include "server/auth.hpp"
#include "server/body.hpp"
#include "server/helpers.hpp"
#include "server/outcomes.hpp"
#include "server/reply.hpp"
#include "server/return_to.hpp"
#include "server/sign_in.hpp"
#include "totp/params.hpp"
#include "totp/secret.hpp"
#include "totp/store.hpp"
#include "totp/validate.hpp"
#include "user/names.hpp"
#include "user/store.hpp"
#include "user/user.hpp"

namespace server {

boost::asio::awaitable<util::Result<bool>> AuthHandler::AcceptCode(const user::User& account,
                                                                   const std::string& code,
                                                                   const std::string& secret,
                                                                   std::string_view log_area,
                                                                   bool* reused) const {
  auto step = totp::ValidateStep(code, secret,
                                 std::chrono::time_point_cast<std::chrono::seconds>(deps_.now()));
  if (!step) co_return false;
  auto fresh = co_await deps_.totp->AcceptStep(account.id, secret, *step);
  if (!fresh) {
    // Unknown whether the step was used: accepting could let a replay in, and
    // "invalid code" would blame the person for an outage.
    deps_.log->Error(std::string(log_area) + ": used-code check failed",
                     {{"error", fresh.error()}});
    co_return util::Fail(fresh.error());
  }
  if (reused != nullptr) *reused = !*fresh;
  co_return *fresh;
}

boost::asio::awaitable<bool> AuthHandler::CodeChecksOut(
    const http::Request& req, http::Response& res, const user::User& account,
    const std::string& code, const std::string& secret, std::string_view audit_type,
    std::string_view log_area) const {
  auto attempt = co_await BeginAttempt(req, res, account, audit_type, log_area, true);
  if (attempt.refused) co_return false;
  bool reused = false;
  auto accepted = co_await AcceptCode(account, code, secret, log_area, &reused);
  if (!accepted) {
    WriteInternalError(res, accepted.error());
    co_return false;
  }
  if (!*accepted) {
    co_await deps_.audit->Record(
        AuditEvent(req, std::string(audit_type), account.id, false, "totp code invalid"));
    WriteError(res, 401, reused ? "code already used" : "invalid code");
    co_return false;
  }
  co_await ForgiveAttempt(req, account, attempt);
  co_return true;
}

boost::asio::awaitable<void> AuthHandler::TotpSetupBegin(http::Request& req,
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
  auto found =
      co_await EnrolmentAccount(req, res, email, invite_token, grant,
                                {false, "totp setup", "account already exists; use /login"});
  if (!found) co_return;
  const user::User& account = *found;

  KeepSecret keep = [this, id = account.id](std::string fresh) {
    return deps_.totp->BeginEnrolment(id, std::move(fresh));
  };
  JSONReply reply;
  reply.Int("user_id", account.id);
  co_await OfferSecret(res, account, std::move(keep), std::move(reply), "totp setup",
                       "totp setup: store secret failed");
}

boost::asio::awaitable<bool> AuthHandler::OfferSecret(http::Response& res,
                                                      const user::User& account, KeepSecret keep,
                                                      JSONReply reply, std::string_view log_area,
                                                      std::string_view keep_failed) const {
  const std::string area(log_area);
  auto fresh = totp::GenerateSecret(account.email, deps_.cfg.site_name);
  if (!fresh) {
    FailInternal(*deps_.log, res, area + ": generate secret failed", fresh.error());
    co_return false;
  }
  auto kept = co_await keep(fresh->secret);
  if (!kept) {
    FailInternal(*deps_.log, res, keep_failed, kept.error());
    co_return false;
  }
  auto key = *kept == fresh->secret
                 ? std::move(fresh)
                 : totp::ProvisionSecret(*kept, account.email, deps_.cfg.site_name);
  if (!key) {
    FailInternal(*deps_.log, res, area + ": render secret failed", key.error());
    co_return false;
  }
  reply.String("otpauth_uri", key->uri)
      .String("qr_data_uri", key->qr_data_uri)
      .String("secret", key->secret)
      .Write(res, 200);
  co_return true;
}

boost::asio::awaitable<void> AuthHandler::TotpSetupFinish(http::Request& req,
                                                          http::Response& res) const {
  std::string email, code, invite_token;
  if (!ReadBody(req, res,
                {TextField("email", &email), TextField("code", &code),
                 TextField("invite_token", &invite_token)}))
    co_return;
  if (email.empty() || code.empty()) {
    WriteError(res, 400, "email and code are required");
    co_return;
  }
  auto account = co_await deps_.users->GetByEmail(email);
  if (!account) {
    if (account.error().Is(user::ErrNotFound)) {
      WriteError(res, 404, "user not found");
    } else {
      FailInternal(*deps_.log, res, "totp setup: get user failed", account.error());
    }
    co_return;
  }
  if (account->status == user::Status::kDisabled) {
    WriteError(res, 403, "account disabled");
    co_return;
  }
  auto secret = co_await deps_.totp->GetSecret(account->id);
  if (!secret) {
    if (secret.error().Is(totp::ErrNoSecret)) {
      WriteError(res, 400, "no TOTP secret found; start setup first");
    } else {
      FailInternal(*deps_.log, res, "totp setup: get secret failed", secret.error());
    }
    co_return;
  }
  if (!co_await CodeChecksOut(req, res, *account, code, *secret, "register_finish", "totp setup"))
    co_return;
  const FactorWrite factor{
      .area = "totp setup",
      .write_failed = "totp setup: mark verified failed",
      .role_failure = logging::Level::Warn,
      // The link marks the secret verified.
      .use_link =
          [&](postgres::QueryOptions tx) {
            return deps_.recoveries->UseForApp(invite_token, account->id, tx);
          },
      .store = [&](postgres::QueryOptions tx) { return deps_.totp->MarkVerified(account->id, tx); },
  };
  auto enrolled = co_await WriteEnrolment(req, res, *account, invite_token, factor);
  if (!enrolled) co_return;
  co_await deps_.audit->Record(
      AuditEvent(req, "register_finish", account->id, true,
                 "totp verified; enrolled=" + std::to_string(enrolled->count) +
                     " status=" + std::string(user::StatusName(enrolled->status))));
  JSONReply reply = co_await EnrolledReply(*account, *enrolled, "totp setup");
  reply.Write(res, 200);
}

boost::asio::awaitable<void> AuthHandler::TotpLogin(http::Request& req, http::Response& res) const {
  std::string email, code, return_to;
  if (!ReadBody(req, res,
                {TextField("email", &email), TextField("code", &code),
                 TextField("return_to", &return_to)}))
    co_return;
  if (email.empty() || code.empty()) {
    WriteError(res, 400, "email and code are required");
    co_return;
  }
  auto account = co_await deps_.users->GetByEmail(email);
  if (!account) {
    if (account.error().Is(user::ErrNotFound)) {
      WriteError(res, 401, "invalid credentials");
    } else {
      // A failing database is no wrong code: say so rather than refuse.
      FailInternal(*deps_.log, res, "totp login: get user failed", account.error());
    }
    co_return;
  }
  if (account->status == user::Status::kDisabled) {
    WriteError(res, 403, "account disabled");
    co_return;
  }
  if (account->status != user::Status::kActive) {
    WriteError(res, 403, "account registration incomplete");
    co_return;
  }
  auto found = co_await deps_.totp->GetSecretAndVerified(account->id);
  auto& secret = found.secret;
  auto& verified = found.verified;
  const util::Error* failed = nullptr;
  if (!secret && !secret.error().Is(totp::ErrNoSecret)) {
    failed = &secret.error();
  } else if (!verified && !verified.error().Is(totp::ErrNoSecret)) {
    failed = &verified.error();
  }
  if (failed != nullptr) {
    FailInternal(*deps_.log, res, "totp login: get secret failed", *failed);
    co_return;
  }
  if (!secret || !verified || !*verified) {
    WriteError(res, 401, "invalid credentials");
    co_return;
  }
  if (!co_await CodeChecksOut(req, res, *account, code, *secret, "login_finish", "totp login"))
    co_return;
  SignInWrites writes;
  writes.issued = AuditEvent(req, "login_finish", account->id, true, "totp login success");
  writes.guard = session::Store::Guard{session::Store::Guard::Factor::kApp, *secret};
  writes.revoked_text = "invalid credentials";
  const SignInDeps deps{*deps_.pool, *deps_.audit, deps_.cfg, *deps_.log};
  auto issued = co_await SignIn(deps, req, res, account->id, "totp login", std::move(writes));
  if (!issued) co_return;
  WriteSignedIn(res, issued->id, *account, AcceptReturnTo(return_to, deps_.cfg.return_origins));
}

}  // namespace server
