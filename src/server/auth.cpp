/*
 * Holds the steps that sign-in, registration and account changes share: charging and refunding
 * attempts, deciding which account an enrolment may work on, starting a ceremony and writing the
 * signed-in reply. A caller runs BeginAttempt before it judges a code or credential and
 * ForgiveAttempt once that proves right, so only failures stay counted. For enrolment,
 * EnrolmentAccount picks or creates the account, asking CheckPendingInvite about a pending one,
 * and StartCeremony then stores the challenge. Helpers that take the response have already written
 * the refusal when they report one, so the caller just returns.
 */
#include "server/auth.hpp"

#include "accounts/policy.hpp"
#include "audit/audit.hpp"
#include "authn/challenge_store.hpp"
#include "authn/txn_id.hpp"
#include "enrol/grant.hpp"
#include "invite/store.hpp"
#include "logging/logging.hpp"
#include "ratelimit/ratelimit.hpp"
#include "recovery/store.hpp"
#include "server/helpers.hpp"
#include "server/reply.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "totp/store.hpp"
#include "user/names.hpp"
#include "user/store.hpp"
#include "user/user.hpp"
#include "util/timefmt.hpp"

namespace server {

using namespace std::chrono_literals;

// return_to is left out when there is none, not sent as null, so a client must test for the key.
void WriteSignedIn(http::Response& res, const std::string& sid, const user::User& account,
                   const std::optional<std::string>& return_to) {
  JSONReply reply;
  if (return_to) reply.String("return_to", *return_to);
  reply.String("session_id", sid).Int("user_id", account.id).String("username", account.username);
  reply.Write(res, 200);
}

// policy_ is built from deps_, since the parameter has been moved from by then. That needs deps_
// to be declared before policy_ in the class, because members are initialised in order of
// declaration.
AuthHandler::AuthHandler(Deps deps)
    : deps_(std::move(deps)),
      policy_(std::make_shared<const accounts::Policy>(deps_.users, deps_.totp,
                                                       deps_.cfg.min_credentials_for_active)) {}

// Reserve and Release must arrive at the same key, so both pass the account's stored address, not
// the one typed. Address and account together form the bucket: failures from one IP do not use up
// another's attempts.
std::string LoginFinishBucket(const http::Request& req, std::string_view email) {
  return "login:finish:ip:" + ClientIP(req) + ":email:" + std::string(email);
}

// The account-wide counter. The overload below appends the network to it, as in
// "code:fail:user:42" and "code:fail:user:42:net:NETWORK", so the two tiers never share a key.
std::string CodeBudgetKey(std::int64_t user_id) {
  return "code:fail:user:" + std::to_string(user_id);
}

std::string CodeBudgetKey(std::int64_t user_id, std::string_view network) {
  return CodeBudgetKey(user_id) + ":net:" + std::string(network);
}

http::Middleware PerIPLimiter(std::shared_ptr<const ratelimit::Limiter> limiter, std::string prefix,
                              std::int64_t limit, std::chrono::milliseconds window,
                              std::shared_ptr<logging::Logger> log) {
  // A limit of zero or less switches the limiter off: the handler is passed through unwrapped.
  if (limit <= 0) return [](http::Handler next) { return next; };
  return limiter->Middleware(
      [prefix = std::move(prefix)](const http::Request& req) {
        // The prefix keeps endpoints apart, so requests to one do not count against another with a
        // different prefix.
        return prefix + ":ip:" + ClientIP(req);
      },
      limit, window, std::move(log));
}

// Charges the attempt before it is judged, so parallel guesses cannot all pass on the same free
// place. If refused is set, the response is written and the caller must stop; otherwise it judges
// the code and, if right, hands the Attempt to ForgiveAttempt. Doing nothing leaves the charge in
// place, which is how a failure is counted.
boost::asio::awaitable<AuthHandler::Attempt> AuthHandler::BeginAttempt(
    const http::Request& req, http::Response& res, const user::User& account,
    std::string_view audit_type, std::string_view log_area, bool code_budget) const {
  Attempt a;
  const std::string area(log_area);
  // Works on this function's locals by reference, so it has to be awaited before BeginAttempt
  // returns, as each call below is.
  auto refuse = [&](ratelimit::RetryAfter retry) -> boost::asio::awaitable<void> {
    a.refused = true;
    deps_.log->Info(area + ": rate-limited",
                    {{"user_id", account.id}, {"retry_after", util::FormatDuration(retry)}});
    co_await deps_.audit->Record(
        AuditEvent(req, std::string(audit_type), account.id, false,
                   "rate-limited; retry after " + util::FormatDuration(retry)));
    ratelimit::RespondLimited(res, retry);
  };
  if (deps_.cfg.rate_limit.login_finish_per_hour > 0) {
    auto r = co_await deps_.limiter->Reserve(LoginFinishBucket(req, account.email),
                                             deps_.cfg.rate_limit.login_finish_per_hour, 1h);
    if (!r) {
      // The attempt goes on uncharged here: window_member stays empty, and ForgiveAttempt then has
      // nothing to release for this bucket.
      deps_.log->Warn(area + ": ratelimit check failed (failing open)", {{"error", r.error()}});
    } else if (r->retry_after.count() > 0) {
      co_await refuse(r->retry_after);
      co_return a;
    } else {
      a.window_member = std::move(r->member);
    }
  }
  if (code_budget && deps_.cfg.rate_limit.code_failures_per_hour > 0) {
    // Per network first, so that a stranger spending one network's share
    // leaves the owner's codes from elsewhere alone; the account-wide
    // ceiling still bounds guessing from many networks.
    const std::int64_t per_network = deps_.cfg.rate_limit.code_failures_per_hour;
    const std::string network = ratelimit::ClientNetwork(ClientIP(req));
    // The order carries meaning: the tier index in the result is read below as 0 for the network's
    // share and otherwise the account-wide ceiling.
    std::vector<ratelimit::Tier> tiers{
        {CodeBudgetKey(account.id, network), per_network},
        {CodeBudgetKey(account.id), per_network * kCodeCeilingFactor}};
    const ratelimit::Budget budget{per_network, 1h, 24h, 24h};
    auto r = co_await deps_.limiter->SpendTiers(std::move(tiers), budget);
    // Gives back the login-finish place alone, through an Attempt whose budget_member is empty.
    // Clearing the member afterwards matters because a moved-from string has no promised value,
    // and a leftover one could be released again later.
    auto forgive_window = [&]() -> boost::asio::awaitable<void> {
      Attempt window_only;
      window_only.window_member = std::move(a.window_member);
      co_await ForgiveAttempt(req, account, window_only);
      a.window_member.clear();
    };
    if (!r) {
      // The budget is the only bound on a six-digit code: without it no code
      // is judged (the person is asked to come back), unlike the begin limits.
      deps_.log->Error(area + ": code budget check failed (failing closed)",
                       {{"error", r.error()}});
      co_await forgive_window();
      a.refused = true;
      WriteUnavailable(res);
      co_return a;
    }
    if (r->retry_after.count() > 0) {
      // Refused before the code is looked at, so not a failure of this address.
      co_await forgive_window();
      // True for the refusal that starts a lock, so the spent budget is noted once and not at
      // every later try. That first refusal leaves two audit entries: this one, then the
      // rate-limit entry written by refuse.
      if (r->lock_started) {
        // The owner reads what happened in the account's audit. (No ?: inside
        // the co_await expression: g++ 12 destroys its temporaries twice.)
        const std::string lasting = util::FormatDuration(r->retry_after);
        std::string detail;
        if (r->tier == 0) {
          detail = std::to_string(per_network) + " wrong codes from " + network +
                   " within 1h; codes from there refused for " + lasting;
        } else {
          detail = std::to_string(per_network * kCodeCeilingFactor) +
                   " wrong codes within 1h; all codes refused for " + lasting +
                   "; a recovery link still works";
        }
        audit::Event event = AuditEvent(req, "code_budget_spent", account.id, false, detail);
        co_await deps_.audit->Record(std::move(event));
      }
      co_await refuse(r->retry_after);
      co_return a;
    }
    // Both are kept for ForgiveAttempt, which needs the member to release this very charge and the
    // network to rebuild the tier's key.
    a.budget_member = std::move(r->member);
    a.budget_network = network;
  }
  co_return a;
}

// Undoes what BeginAttempt charged, once the attempt has proved right. An empty member means
// nothing was charged there and is skipped. A failed release is only logged: the person did
// succeed, and the cost is one attempt too many in the count.
boost::asio::awaitable<void> AuthHandler::ForgiveAttempt(const http::Request& req,
                                                         const user::User& account,
                                                         const Attempt& attempt) const {
  if (!attempt.window_member.empty()) {
    auto r = co_await deps_.limiter->Release(LoginFinishBucket(req, account.email),
                                             attempt.window_member);
    if (!r) deps_.log->Warn("login: ratelimit release failed", {{"error", r.error()}});
  }
  if (!attempt.budget_member.empty()) {
    // SpendTiers charged both tiers under one member, so it has to be taken out of both. Releasing
    // only the network's would let correct codes slowly fill the account-wide ceiling.
    const std::vector<std::string> keys{CodeBudgetKey(account.id, attempt.budget_network),
                                        CodeBudgetKey(account.id)};
    for (const std::string& key : keys) {
      auto r = co_await deps_.limiter->Release(key, attempt.budget_member);
      if (!r) deps_.log->Warn("login: ratelimit release failed", {{"error", r.error()}});
    }
  }
}

// Decides whether a pending account may be enrolled further; nullopt means yes. Either proof will
// do, a grant issued for this account or an unused invitation to its address. Refusals are audited
// here but written to the response by the caller.
boost::asio::awaitable<std::optional<AuthHandler::Refusal>> AuthHandler::CheckPendingInvite(
    const http::Request& req, const user::User& account, const std::string& token,
    const std::string& grant, std::string_view audit_type) const {
  if (!grant.empty()) {
    auto granted = co_await deps_.grants->Check(grant, account.id);
    // A failed lookup is not a refusal. Like a grant that does not match, it falls through to the
    // invitation, which can still prove the right to go on.
    if (!granted)
      deps_.log->Warn("register: check enrolment grant failed", {{"error", granted.error()}});
    if (granted && *granted) co_return std::nullopt;
  }
  if (token.empty()) {
    co_await deps_.audit->Record(
        AuditEvent(req, std::string(audit_type), account.id, false, "no invite token"));
    co_return Refusal{403, "registration requires an invite"};
  }
  auto inv = co_await deps_.invites->Lookup(token);
  // A used invitation no longer opens the account: that takes the grant.
  bool valid = inv && !inv->consumed_at && util::Clock::now() <= inv->expires_at &&
               user::NormalizeEmail(inv->email) == account.email;
  if (!valid) {
    co_await deps_.audit->Record(
        AuditEvent(req, std::string(audit_type), account.id, false, "invalid invite"));
    co_return Refusal{400, "invalid or expired invite"};
  }
  co_return std::nullopt;
}

// A grant that cannot be issued does not fail the request: the caller gets an empty string, which
// CheckPendingInvite treats as no grant.
boost::asio::awaitable<std::string> AuthHandler::IssueGrant(std::int64_t user_id,
                                                            std::string_view log_area) const {
  auto grant = co_await deps_.grants->Issue(user_id);
  if (!grant) {
    deps_.log->Warn(std::string(log_area) + ": issue enrolment grant failed",
                    {{"error", grant.error()}});
    co_return std::string();
  }
  co_return std::move(*grant);
}

// Finds or creates the account an enrolment may add an authenticator to. For an existing address
// the order is recovery link, active, disabled, then pending with grant or invitation; an unknown
// address needs a valid invitation. On nullopt the response is already written. recovery_hash may
// be null and is set only when a recovery link opened the way.
boost::asio::awaitable<std::optional<user::User>> AuthHandler::EnrolmentAccount(
    const http::Request& req, http::Response& res, const std::string& email,
    const std::string& invite_token, const std::string& grant, const Enrolment& kind,
    std::string* recovery_hash) const {
  auto audited = [&](std::int64_t user_id, bool ok,
                     std::string detail) -> boost::asio::awaitable<void> {
    if (kind.audited)
      co_await deps_.audit->Record(AuditEvent(req, "register_begin", user_id, ok, detail));
  };
  const std::string area(kind.log_area);

  auto found = co_await deps_.users->GetByEmail(email);
  if (found) {
    // The account's own recovery link lets its holder add an authenticator
    // whether the account is pending or active (never when it is disabled).
    if (!invite_token.empty()) {
      // The same field carries either an invitation or a recovery link. A lookup that fails, or a
      // link belonging to another account, is not refused here but left to the ordinary rules
      // below.
      auto link = co_await deps_.recoveries->Validate(invite_token);
      if (link && link->user_id == found->id) {
        if (recovery_hash != nullptr) *recovery_hash = recovery::TokenHash(invite_token);
        co_await audited(found->id, true, "adding credential with a recovery link");
        co_return std::move(*found);
      }
    }
    if (found->status == user::Status::kActive) {
      co_await audited(found->id, false, "account already active");
      WriteError(res, 409, kind.active_hint);
      co_return std::nullopt;
    }
    if (found->status == user::Status::kDisabled) {
      co_await audited(found->id, false, "account disabled");
      WriteError(res, 403, "account disabled");
      co_return std::nullopt;
    }
    if (auto refusal = co_await CheckPendingInvite(req, *found, invite_token, grant)) {
      WriteError(res, refusal->status, refusal->text);
      co_return std::nullopt;
    }
    co_await audited(found->id, true, "adding credential to pending account");
    co_return std::move(*found);
  }
  // Only a definite "not found" leads on to creating an account; a database error must not pass
  // for a free address.
  if (!found.error().Is(user::ErrNotFound)) {
    FailInternal(*deps_.log, res, area + ": get user failed", found.error());
    co_return std::nullopt;
  }

  // A new account, only with an invitation, and always with its address and name.
  if (invite_token.empty()) {
    // The audit entry carries user id 0 because no account exists yet.
    co_await audited(0, false, "no invite token");
    WriteError(res, 403, "registration requires an invite");
    co_return std::nullopt;
  }
  auto inv = co_await deps_.invites->Validate(invite_token);
  if (!inv) {
    co_await audited(0, false, "invalid invite");
    WriteError(res, 400, "invalid or expired invite");
    co_return std::nullopt;
  }
  if (auto valid = user::ValidateUsername(inv->username); !valid) {
    WriteError(res, 400, valid.error().text());
    co_return std::nullopt;
  }
  // The account takes the invitation's address, not the one in the request, which served only for
  // the lookup above. So a conflict can arise even though that lookup found nothing: the invited
  // address, or the username, may already be in use.
  auto created = co_await deps_.users->Create(user::NormalizeEmail(inv->email), inv->username);
  if (!created) {
    if (created.error().Is(user::ErrConflict)) {
      co_await audited(0, false, "email or username taken");
      WriteError(res, 409, "email or username already taken");
    } else {
      FailInternal(*deps_.log, res, area + ": create user failed", created.error());
    }
    co_return std::nullopt;
  }
  co_await audited(created->id, true, "new user created");
  co_return std::move(*created);
}

// Leans towards yes: a store error counts as a recovery link, and only ErrNotFound or an empty
// token gives false. A caller therefore cannot mistake a link for an ordinary invitation just
// because the lookup failed.
boost::asio::awaitable<bool> AuthHandler::IsRecoveryLink(const std::string& token) const {
  if (token.empty()) co_return false;
  auto link = co_await deps_.recoveries->Validate(token);
  co_return link || !link.error().Is(recovery::ErrNotFound);
}

// The client reads the same text as for a bad invitation, while the audit entry says that a
// recovery link was the cause.
boost::asio::awaitable<void> AuthHandler::RefuseRecovery(const http::Request& req,
                                                         http::Response& res,
                                                         std::int64_t user_id) const {
  co_await deps_.audit->Record(
      AuditEvent(req, "register_finish", user_id, false, "recovery link not usable"));
  WriteError(res, 400, "invalid or expired invite");
}

boost::asio::awaitable<void> AuthHandler::AuditRecovery(const http::Request& req,
                                                        std::int64_t user_id,
                                                        const recovery::Used& used) const {
  std::string detail = "recovery link used";
  // When the old factors were replaced, the counts are added, for example "recovery link used;
  // replaced: passkeys removed 2, app removed yes, sessions revoked 3". Otherwise the entry stays
  // at its first three words.
  if (used.replaced) {
    detail += "; replaced: passkeys removed " + std::to_string(used.credentials_removed) +
              ", app removed " + (used.app_removed ? "yes" : "no") + ", sessions revoked " +
              std::to_string(used.sessions_revoked);
  }
  co_await deps_.audit->Record(AuditEvent(req, "recovery_used", user_id, true, detail));
}

// Returns true when the options went out, false when an error was written instead. The caller's
// reply may already hold fields of its own; the options and transaction id are added to it.
boost::asio::awaitable<bool> AuthHandler::StartCeremony(http::Response& res, std::string_view kind,
                                                        authn::CeremonyState state,
                                                        std::string options, JSONReply reply,
                                                        std::string_view log_area) const {
  auto txn = authn::NewTxnID();
  if (!txn) {
    WriteInternalError(res);
    co_return false;
  }
  // Stored before the reply is sent, so the client never holds a transaction id the finish step
  // cannot find. The kind belongs to the lookup: PasskeyAddFinish asks with "add", so a ceremony
  // started under another kind is unknown to it.
  auto put = co_await deps_.challenges->Put(std::string(kind), *txn, std::move(state));
  if (!put) {
    FailInternal(*deps_.log, res, std::string(log_area) + ": save challenge failed", put.error());
    co_return false;
  }
  // The options are JSON text already, so they go in raw; as a string they would reach the client
  // quoted.
  reply.Raw("options", std::move(options)).String("txn_id", *txn).Write(res, 200);
  co_return true;
}

}  // namespace server
