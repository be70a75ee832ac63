// Authenticator apps: enrolment (a new secret and its QR code, then the first
// code from the app) and sign-in with a six-digit code.
#include <optional>

#include "audit/audit.hpp"
#include "enrol/grant.hpp"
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
#include "totp/setup_token.hpp"
#include "totp/store.hpp"
#include "totp/validate.hpp"
#include "user/names.hpp"
#include "user/store.hpp"
#include "user/user.hpp"

namespace server {

// Handles authenticator-app enrolment and sign-in over HTTP, with both paths meeting in one code
// check. Enrolment takes two requests: TotpSetupBegin stores a secret through OfferSecret and
// shows it, then TotpSetupFinish reads that pending secret back, repeats the authorisation and has
// it marked verified. TotpLogin works only with a secret already verified. Finish and login both
// go through CodeChecksOut, which wraps AcceptCode with attempt counting, auditing and the error
// reply. The handlers keep no state of their own between requests; the pending secret and the
// accepted steps are tracked through the TOTP store. Each helper that reports failure to a handler
// leaves it nothing to write.
boost::asio::awaitable<util::Result<bool>> AuthHandler::AcceptCode(const user::User& account,
                                                                   const std::string& code,
                                                                   const std::string& secret,
                                                                   std::string_view log_area,
                                                                   bool* reused) const {
  // The clock comes from deps_ and is cut to whole seconds, so 12:00:29.9 is checked as 12:00:29.
  auto step = totp::ValidateStep(code, secret,
                                 std::chrono::time_point_cast<std::chrono::seconds>(deps_.now()));
  // A code that matches no step leaves *reused untouched, so the caller has to initialise it.
  if (!step) co_return false;
  auto fresh = co_await deps_.totp->AcceptStep(account.id, secret, *step);
  if (!fresh) {
    // Unknown whether the step was used: accepting could let a replay in, and
    // "invalid code" would blame the person for an outage.
    deps_.log->Error(std::string(log_area) + ": used-code check failed",
                     {{"error", fresh.error()}});
    co_return util::Fail(fresh.error());
  }
  // A code can match and still be turned down: when AcceptStep yields false, the step was taken
  // before, so *reused becomes true and the result is false.
  if (reused != nullptr) *reused = !*fresh;
  co_return *fresh;
}

// Returns true only for an accepted code. After false the caller must just return, because the
// reply is dealt with here or in BeginAttempt, which is handed res. The two std::string_view
// labels are read after suspensions, so their text must outlive the call; the callers pass
// literals.
boost::asio::awaitable<bool> AuthHandler::CodeChecksOut(
    const http::Request& req, http::Response& res, const user::User& account,
    const std::string& code, const std::string& secret, std::string_view audit_type,
    std::string_view log_area, bool counted) const {
  Attempt attempt;
  // Counting starts before the code is looked at, so a wrong guess has already been counted when
  // it fails. With counted false, the default Attempt goes through the rest of the function
  // unchanged.
  if (counted) attempt = co_await BeginAttempt(req, res, account, audit_type, log_area, true);
  if (attempt.refused) co_return false;
  bool reused = false;
  auto accepted = co_await AcceptCode(account, code, secret, log_area, &reused);
  if (!accepted) {
    WriteInternalError(res, accepted.error());
    co_return false;
  }
  if (!*accepted) {
    // Wrong and reused codes share one audit text; only the reply below tells them apart.
    co_await deps_.audit->Record(
        AuditEvent(req, std::string(audit_type), account.id, false, "totp code invalid"));
    WriteError(res, 401, reused ? "code already used" : "invalid code");
    co_return false;
  }
  // Reached only by an accepted code; wrong codes and failed step checks return earlier and keep
  // their attempt counted.
  co_await ForgiveAttempt(req, account, attempt);
  co_return true;
}

boost::asio::awaitable<void> AuthHandler::TotpSetupBegin(http::Request& req,
                                                         http::Response& res) const {
  std::string email, username, invite_token, grant, setup_token;
  if (!ReadBody(req, res,
                {TextField("email", &email), TextField("username", &username),
                 TextField("invite_token", &invite_token), TextField("enrolment_grant", &grant),
                 TextField("setup_token", &setup_token)}))
    co_return;
  if (email.empty()) {
    WriteError(res, 400, "email is required");
    co_return;
  }
  // Filled in by EnrolmentAccount and stored with the secret by BeginEnrolment. TotpSetupFinish
  // later reads it back to decide whether the recovery link has to be presented again.
  std::string recovery_hash;
  auto found = co_await EnrolmentAccount(
      req, res, email, invite_token, grant,
      {false, "totp setup", "account already exists; use /login"}, &recovery_hash);
  if (!found) co_return;
  const user::User& account = *found;

  // Made on each begin, even if the caller's own token turns out to match, because the store needs
  // the new hash at hand in case it replaces the secret.
  auto fresh_token = totp::NewSetupToken();
  if (!fresh_token) {
    WriteInternalError(res);
    co_return;
  }
  // The secret kept for a reload is shown again only to the browser holding
  // the setup token of the begin that made it; anyone else replaces it.
  KeepSecret keep = [this, id = account.id, fresh_token = *fresh_token, setup_token, recovery_hash](
                        std::string fresh,
                        JSONReply& reply) -> boost::asio::awaitable<util::Result<std::string>> {
    // The store receives only hashes of the two tokens: the new one to save with a fresh secret,
    // and the presented one to compare with what is saved.
    auto begun =
        co_await deps_.totp->BeginEnrolment(id, std::move(fresh), totp::SetupTokenHash(fresh_token),
                                            totp::SetupTokenHash(setup_token), recovery_hash);
    if (!begun) co_return util::Fail(std::move(begun.error()));
    // The reply carries the token that belongs to the returned secret. A browser that reloads with
    // matching token A gets A back with the old secret; otherwise it gets the new token B with the
    // new secret.
    reply.String("setup_token", begun->kept ? setup_token : fresh_token);
    co_return std::move(begun->secret);
  };
  JSONReply reply;
  reply.Int("user_id", account.id);
  co_await OfferSecret(res, account, std::move(keep), std::move(reply), "totp setup",
                       "totp setup: store secret failed");
}

// Generates a secret, lets keep decide which secret counts, and replies with that one. Taking keep
// by value matters: it is a coroutine lambda whose captures live in the closure, so the closure
// must stay alive in this frame while the call is suspended.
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
  // The fresh secret is passed as a copy, since it is compared with the stored one below. keep may
  // also add members to reply, which is why nothing is written before it returns.
  auto kept = co_await keep(fresh->secret, reply);
  if (!kept) {
    FailInternal(*deps_.log, res, keep_failed, kept.error());
    co_return false;
  }
  // The QR code must show the stored secret. If S1 was generated but keep returned the earlier S2,
  // the material made for S1 is dropped and S2 is rendered instead; if S1 was kept, its material
  // is reused. fresh may be moved from here on.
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
  std::string email, code, invite_token, grant;
  if (!ReadBody(req, res,
                {TextField("email", &email), TextField("code", &code),
                 TextField("invite_token", &invite_token), TextField("enrolment_grant", &grant)}))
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
  // Only a secret that a begin made a short while ago and nobody verified:
  // an old one would be a second way in that its begin left behind.
  auto pending = co_await deps_.totp->GetPending(account->id);
  // ErrNoSecret is an ordinary answer and falls through to the 400 below; other errors are
  // outages.
  if (!pending && !pending.error().Is(totp::ErrNoSecret)) {
    FailInternal(*deps_.log, res, "totp setup: get secret failed", pending.error());
    co_return;
  }
  // The order matters: !pending must come first, because the other two tests dereference it.
  if (!pending || pending->verified || !pending->young) {
    WriteError(res, 400, "no TOTP secret found; start setup first");
    co_return;
  }
  // The finish needs what its begin needed: the recovery link that begin was
  // authorised by, or else (for a pending account only) the enrolment grant
  // or an unused invitation for the account's address.
  Road road;
  bool granted = false;
  // The stored row decides this, not the request, so a client cannot choose an easier road than
  // its begin took. When it is true, the invite_token field carries the recovery token.
  const bool recovering = !pending->recovery_hash.empty();
  if (recovering) {
    if (recovery::TokenHash(invite_token) != pending->recovery_hash) {
      co_await RefuseRecovery(req, res, account->id);
      co_return;
    }
    road.recovery_hash = pending->recovery_hash;
  } else if (account->status == user::Status::kActive) {
    co_await deps_.audit->Record(
        AuditEvent(req, "register_finish", account->id, false, "account already active"));
    WriteError(res, 409, "account already exists; use /login");
    co_return;
  } else {
    if (!grant.empty()) {
      auto checked = co_await deps_.grants->Check(grant, account->id);
      // A failed check is logged and treated as no grant, so a valid invitation can still carry
      // the request.
      if (!checked) {
        deps_.log->Warn("totp setup: check enrolment grant failed", {{"error", checked.error()}});
      }
      granted = checked && *checked;
    }
    // An empty refusal means the invitation passed. This is an early answer only: VerifyWithInvite
    // tests it again at the moment of writing.
    if (!granted) {
      auto refusal =
          co_await CheckPendingInvite(req, *account, invite_token, "", "register_finish");
      if (refusal) {
        WriteError(res, refusal->status, refusal->text);
        co_return;
      }
    }
    road.invite_token = invite_token;
  }
  // The code is checked after all authorisation, so a request without a valid link, grant or
  // invitation neither counts an attempt nor uses up a step.
  if (!co_await CodeChecksOut(req, res, *account, code, pending->secret, "register_finish",
                              "totp setup", !recovering))
    co_return;
  // A reference into pending, which the callbacks below capture in turn, along with account, road
  // and granted. These locals have to live until WriteEnrolment has finished.
  const std::string& secret = pending->secret;
  const FactorWrite factor{
      .area = "totp setup",
      .write_failed = "totp setup: mark verified failed",
      .role_failure = logging::Level::Warn,
      // The link marks the secret verified.
      .use_link =
          [&](postgres::QueryOptions tx) {
            return deps_.recoveries->UseForApp(road.recovery_hash, account->id, secret, tx);
          },
      // Without the grant, the invitation must still be unused when the
      // secret is verified: both in one statement.
      .store =
          [&](postgres::QueryOptions tx) {
            if (granted) return deps_.totp->VerifyPending(account->id, secret, tx);
            return deps_.totp->VerifyWithInvite(account->id, secret, invite_token, tx);
          },
      .refused = [](const util::Error& e) -> std::optional<WriteRefusal> {
        // The secret was pending when read above, but another request may have verified or
        // replaced it since. The reply is then the same 400 as for a missing one; nullopt marks
        // errors that are not refusals.
        if (e.Is(totp::ErrNotPending)) {
          return WriteRefusal{400, "no TOTP secret found; start setup first",
                              "totp secret no longer pending"};
        }
        if (e.Is(totp::ErrInviteUsed)) {
          return WriteRefusal{400, "invalid or expired invite", "invalid invite"};
        }
        return std::nullopt;
      },
  };
  auto enrolled = co_await WriteEnrolment(req, res, *account, road, factor);
  if (!enrolled) co_return;
  // Recorded only after the write succeeded, because the text uses the count and status that came
  // out of it.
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
  // Tested before the general status check, which would otherwise catch disabled accounts too and
  // call them incomplete.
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
  // Secret and verified flag carry separate errors. The first one other than ErrNoSecret is
  // reported as an outage; ErrNoSecret itself goes on to the 401 below.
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
  // The success event is handed to SignIn along with the guard instead of being recorded here, so
  // this handler never logs a success for a sign-in that was not issued.
  SignInWrites writes;
  writes.issued = AuditEvent(req, "login_finish", account->id, true, "totp login success");
  // Carries the very secret the code was checked against, so the session is tied to that secret
  // and not merely to the account.
  writes.guard = session::Store::Guard{session::Store::Guard::Factor::kApp, *secret};
  writes.revoked_text = "invalid credentials";
  const SignInDeps deps{*deps_.pool, *deps_.audit, deps_.cfg, *deps_.log};
  auto issued = co_await SignIn(deps, req, res, account->id, "totp login", std::move(writes));
  if (!issued) co_return;
  WriteSignedIn(res, issued->id, *account, AcceptReturnTo(return_to, deps_.cfg.return_origins));
}

}  // namespace server
