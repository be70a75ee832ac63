// The authentication endpoints: passkey registration and login, and
// authenticator-app enrolment and code login. One instance serves them all.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "authn/service.hpp"
#include "config/config.hpp"
#include "http/message.hpp"
#include "postgres/pool.hpp"
#include "server/reply.hpp"
#include "user/user.hpp"

namespace accounts {
class Policy;
}
namespace audit {
class Logger;
}
namespace authn {
class ChallengeStore;
}
namespace enrol {
class GrantStore;
}
namespace invite {
class Store;
}
namespace logging {
class Logger;
}
namespace recovery {
class Store;
struct Used;
}  // namespace recovery
namespace ratelimit {
class Limiter;
}
namespace redis {
class Client;
}
namespace session {
class Store;
}
namespace totp {
class Store;
}
namespace user {
class Store;
}  // namespace user

namespace server {

class AuthHandler {
 public:
  // The stores, services and settings the sign-in endpoints work with.
  struct Deps {
    std::shared_ptr<const authn::Service> authn;
    // Ceremony states between a begin and its finish.
    std::shared_ptr<const authn::ChallengeStore> challenges;
    std::shared_ptr<const user::Store> users;
    std::shared_ptr<const invite::Store> invites;
    std::shared_ptr<const recovery::Store> recoveries;
    std::shared_ptr<const enrol::GrantStore> grants;
    std::shared_ptr<const totp::Store> totp;
    std::shared_ptr<const session::Store> sessions;
    std::shared_ptr<const ratelimit::Limiter> limiter;
    std::shared_ptr<const audit::Logger> audit;
    // Holds the secret of an authenticator app being added on the account page.
    std::shared_ptr<redis::Client> rdb;
    config::Config cfg;
    std::shared_ptr<logging::Logger> log;
    // For the writes that must stand or fall together (registration finish).
    std::shared_ptr<postgres::Pool> pool;
    // The clock that picks the TOTP time step.
    std::function<util::Time()> now = [] { return util::Clock::now(); };
  };

  explicit AuthHandler(Deps deps);

  boost::asio::awaitable<void> RegisterBegin(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> RegisterFinish(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> LoginBegin(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> LoginFinish(http::Request& req, http::Response& res) const;
  // Passkey sign-in without an address (autofill); finished by LoginFinish.
  boost::asio::awaitable<void> LoginBeginDiscoverable(http::Request& req,
                                                      http::Response& res) const;
  boost::asio::awaitable<void> TotpSetupBegin(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> TotpSetupFinish(http::Request& req, http::Response& res) const;
  boost::asio::awaitable<void> TotpLogin(http::Request& req, http::Response& res) const;

 private:
  // The account page adds authenticators with the same stores and steps.
  friend class AccountHandler;

  Deps deps_;
  // The enrolled count and the activation rule.
  std::shared_ptr<const accounts::Policy> policy_;

  // The part that registration and enrolment share.
  struct Refusal {
    int status;
    std::string text;
  };

  // Adding an authenticator to an existing pending account needs the
  // enrolment grant of the browser that finished its first registration, or
  // an unused invitation for the same address that has not expired:
  // otherwise anyone knowing the address, or holding the used link, could
  // enrol their own authenticator on someone else's pending account. Writes
  // the audit event of a refusal (of audit_type) and returns the reply to
  // send; nullopt lets the step go on.
  boost::asio::awaitable<std::optional<Refusal>> CheckPendingInvite(
      const http::Request& req, const user::User& account, const std::string& token,
      const std::string& grant, std::string_view audit_type = "register_begin") const;

  // A new enrolment grant for a pending account, for the finish reply; ""
  // (after a WARN record) when none could be stored.
  boost::asio::awaitable<std::string> IssueGrant(std::int64_t user_id,
                                                 std::string_view log_area) const;

  // How an enrolment begin (passkey or authenticator app) differs.
  struct Enrolment {
    bool audited;                  // passkey registration writes register_begin events
    std::string_view log_area;     // "register", "totp setup"
    std::string_view active_hint;  // the 409 text for an active account
  };

  // The account an enrolment begin works on: found by address, or created
  // from the invitation (its address and username win over the request's).
  // Writes the refusal and returns nullopt when the step must stop. When the
  // account's own recovery link allowed it, *recovery_hash is set to the
  // link's token hash, for the finish to use that link up.
  boost::asio::awaitable<std::optional<user::User>> EnrolmentAccount(
      const http::Request& req, http::Response& res, const std::string& email,
      const std::string& invite_token, const std::string& grant, const Enrolment& kind,
      std::string* recovery_hash = nullptr) const;

  // True when the token is a recovery link, used or not.
  boost::asio::awaitable<bool> IsRecoveryLink(const std::string& token) const;
  // The refusal of a finish whose recovery link cannot be used (used up,
  // expired, another account's, or the account disabled): audit and 400.
  boost::asio::awaitable<void> RefuseRecovery(const http::Request& req, http::Response& res,
                                              std::int64_t user_id) const;
  // The audit row of a used recovery link, with what it replaced.
  boost::asio::awaitable<void> AuditRecovery(const http::Request& req, std::int64_t user_id,
                                             const recovery::Used& used) const;

  // A refused enrolment write: the reply and the register_finish audit detail.
  struct WriteRefusal {
    int status;
    std::string text;
    std::string audit;
  };

  // What allowed an enrolment: the recovery link its begin was authorised by
  // (its token hash; the finish then uses that link up, whatever it names),
  // else an invitation the finish names, consumed beside the write.
  struct Road {
    std::string recovery_hash;
    std::string invite_token;
  };

  // How an enrolment finish stores its authenticator: a passkey or an app.
  struct FactorWrite {
    std::string_view area;          // prefix of the log messages ("register", "totp setup")
    std::string_view write_failed;  // ERROR message of a failed write, begin or commit
    logging::Level role_failure;    // a failed role grant does not stop the finish
    // On the road of a recovery link: the link's use, which stores the
    // authenticator too and, when the link replaces, removes the account's
    // other factors and sessions.
    std::function<boost::asio::awaitable<util::Result<recovery::Used>>(postgres::QueryOptions)>
        use_link;
    // On the road of an invitation or grant: the authenticator's write.
    std::function<boost::asio::awaitable<util::Result<void>>(postgres::QueryOptions)> store;
    // The reply to a write refused for a reason the person can act on (the
    // authenticator registered already, the secret no longer pending, ...);
    // nullopt for a failure (500).
    std::function<std::optional<WriteRefusal>(const util::Error&)> refused =
        [](const util::Error&) -> std::optional<WriteRefusal> { return std::nullopt; };
  };

  // What an enrolment finish leaves: the enrolled count and the status.
  struct Enrolled {
    std::int64_t count;
    user::Status status;
  };

  // The write of an enrolment finish as one transaction: the authenticator,
  // the invitation or recovery link that allowed it, the status and the role
  // stand or fall together, so a failure part-way never leaves a stored
  // authenticator on an account that stays pending, nor a link spent for
  // nothing. Afterwards counts the activation and audits the used recovery
  // link. Nullopt after writing the refusal or the 500 itself.
  boost::asio::awaitable<std::optional<Enrolled>> WriteEnrolment(const http::Request& req,
                                                                 http::Response& res,
                                                                 const user::User& account,
                                                                 const Road& road,
                                                                 const FactorWrite& factor) const;

  // The members both finish replies share: enrolled_count, status, user_id
  // and, while the account stays pending, a new enrolment_grant.
  boost::asio::awaitable<JSONReply> EnrolledReply(const user::User& account,
                                                  const Enrolled& enrolled,
                                                  std::string_view log_area) const;

  // An attempt at a second factor, counted before it is judged.
  struct Attempt {
    bool refused = false;        // the 429 reply and its audit event are written
    std::string window_member;   // entry in the per-address window, if any
    std::string budget_member;   // entry in the account's code budget, if any
    std::string budget_network;  // the client network that budget entry counts for
  };

  // Counts the attempt in the failed-login window of this address and
  // account, and with code_budget also in the account's code-failure budget
  // (per client network, under an account-wide ceiling), each checked and
  // recorded in one step. A refusal writes the 429 reply and the audit
  // event, and a lock-out it starts is audited as code_budget_spent. A Redis
  // failure lets the attempt through the window with a WARN record, but
  // refuses a code attempt (503): the budget is what bounds code guessing.
  boost::asio::awaitable<Attempt> BeginAttempt(const http::Request& req, http::Response& res,
                                               const user::User& account,
                                               std::string_view audit_type,
                                               std::string_view log_area, bool code_budget) const;
  // Takes back the entries of an attempt that succeeded.
  boost::asio::awaitable<void> ForgiveAttempt(const http::Request& req, const user::User& account,
                                              const Attempt& attempt) const;

  // Checks an authenticator-app code: accepted at most once, and never after a
  // code of a later step (kept in the database, beside the secret); *reused,
  // when given, tells a right but already used code from a wrong one. An
  // error when that record cannot be read or written: whether the code was
  // used is then unknown, and the caller answers 500 (503 in an outage), not
  // 401.
  boost::asio::awaitable<util::Result<bool>> AcceptCode(const user::User& account,
                                                        const std::string& code,
                                                        const std::string& secret,
                                                        std::string_view log_area,
                                                        bool* reused = nullptr) const;

  // A code sign-in or enrolment step: counts the attempt (BeginAttempt with
  // the code budget), checks the code (AcceptCode) and takes the attempt back
  // when it is right. False after writing the refusal (401 "invalid code" or
  // "code already used" with its audit event, 429, or 500) itself. Without
  // `counted` (the road of a recovery link: the operator's decision, and
  // the secret was shown only to the link's holder) the attempt is neither
  // counted nor refused by any limit.
  boost::asio::awaitable<bool> CodeChecksOut(const http::Request& req, http::Response& res,
                                             const user::User& account, const std::string& code,
                                             const std::string& secret, std::string_view audit_type,
                                             std::string_view log_area, bool counted = true) const;

  // Keeps a newly minted app secret and answers with the secret in force
  // afterwards: the new one, or a pending one still young enough to keep;
  // may add members of its own to the reply.
  using KeepSecret = std::function<boost::asio::awaitable<util::Result<std::string>>(
      std::string fresh, JSONReply& reply)>;

  // The begin of an app enrolment: mints a secret for the account, keeps it
  // through keep and writes the 200 reply (reply's members plus otpauth_uri,
  // qr_data_uri and secret) for the secret in force, so a begin again soon
  // after (a reload) shows the entry already made in the app. keep_failed is
  // the ERROR message of a failed keep. False after writing the 500 itself.
  boost::asio::awaitable<bool> OfferSecret(http::Response& res, const user::User& account,
                                           KeepSecret keep, JSONReply reply,
                                           std::string_view log_area,
                                           std::string_view keep_failed) const;

  // Keeps a ceremony's state under a new transaction id and writes the 200
  // reply: reply's members plus "options" and "txn_id". False after writing
  // the 500 (503 in an outage) itself.
  boost::asio::awaitable<bool> StartCeremony(http::Response& res, std::string_view kind,
                                             authn::CeremonyState state, std::string options,
                                             JSONReply reply, std::string_view log_area) const;
};

// An account and its passkeys as the WebAuthn service sees them.
authn::WebAuthnUser WebAuthnUser(const user::User& u, std::vector<user::Credential> creds);
// The 200 reply of a sign-in: session_id, user_id, username, and return_to
// when the page asked for an accepted target.
void WriteSignedIn(http::Response& res, const std::string& sid, const user::User& account,
                   const std::optional<std::string>& return_to);

// "login:finish:ip:" + client address + ":email:" + the account's address.
std::string LoginFinishBucket(const http::Request& req, std::string_view email);

// "code:fail:user:" + the account's id: its account-wide code-failure budget.
std::string CodeBudgetKey(std::int64_t user_id);
// The same + ":net:" + the client network: its share from one network.
std::string CodeBudgetKey(std::int64_t user_id, std::string_view network);
// The account-wide ceiling is this many times the per-network budget.
inline constexpr std::int64_t kCodeCeilingFactor = 5;

// The "register:begin" / "login:begin" wrappers: a limiter keyed by prefix,
// ":ip:" and the client address, or no wrapper at all when limit <= 0.
http::Middleware PerIPLimiter(std::shared_ptr<const ratelimit::Limiter> limiter, std::string prefix,
                              std::int64_t limit, std::chrono::milliseconds window,
                              std::shared_ptr<logging::Logger> log);

}  // namespace server
