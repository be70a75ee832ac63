// The write and the reply that the passkey and the app enrolment finish share.
#include "accounts/policy.hpp"
#include "audit/audit.hpp"
#include "invite/store.hpp"
#include "logging/logging.hpp"
#include "postgres/pool.hpp"
#include "recovery/store.hpp"
#include "server/auth.hpp"
#include "server/helpers.hpp"
#include "server/outcomes.hpp"
#include "server/reply.hpp"
#include "user/store.hpp"
#include "user/user.hpp"

namespace server {

// Does the database work of an enrolment finish in one transaction, then builds the reply members
// both finishes send. WriteEnrolment takes what differs between a passkey and an app as callbacks
// in FactorWrite and hands them in_tx, so their statements join the transaction it opened. The
// order is fixed: lock the account, store the authenticator, consume the invitation, count,
// activate, commit. An early return drops tx uncommitted, which rolls everything back. The count
// and status it returns go to EnrolledReply, which the caller may use only after a non-empty
// result.
boost::asio::awaitable<std::optional<AuthHandler::Enrolled>> AuthHandler::WriteEnrolment(
    const http::Request& req, http::Response& res, const user::User& account, const Road& road,
    const FactorWrite& factor) const {
  const std::string area(factor.area);
  // The hash kept since the begin picks the road. When it is set, use_link stores the
  // authenticator and an invitation token in the request is left alone.
  const bool recovery_link = !road.recovery_hash.empty();
  auto tx = co_await deps_.pool->Begin();
  if (!tx) {
    FailInternal(*deps_.log, res, factor.write_failed, tx.error());
    co_return std::nullopt;
  }
  const postgres::QueryOptions in_tx{.deadline = std::nullopt, .tx = tx->get()};
  // A replacing recovery link revokes the account's sessions: with the
  // account row locked first, a sign-in running meanwhile is either finished
  // (and its session revoked here) or waits and then finds its factor gone.
  if (auto locked = co_await deps_.users->LockAccount(account.id, in_tx); !locked) {
    FailInternal(*deps_.log, res, factor.write_failed, locked.error());
    co_return std::nullopt;
  }
  std::optional<recovery::Used> recovered;
  util::Result<void> written;
  if (recovery_link) {
    auto used = co_await factor.use_link(in_tx);
    if (used) {
      recovered = *used;
    } else {
      written = util::Fail(std::move(used.error()));
    }
  } else {
    written = co_await factor.store(in_tx);
  }
  // A link that cannot be used is told apart first, then the factor's own refusals are asked. What
  // neither recognises is a failure and answers 500.
  if (!written) {
    const util::Error& why = written.error();
    if (recovery_link && why.Is(recovery::ErrNotFound)) {
      tx->reset();  // rolls back before the audit takes a connection of its own
      co_await RefuseRecovery(req, res, account.id);
    } else if (auto refused = factor.refused(why)) {
      tx->reset();
      co_await deps_.audit->Record(
          AuditEvent(req, "register_finish", account.id, false, refused->audit));
      WriteError(res, refused->status, refused->text);
    } else {
      FailInternal(*deps_.log, res, factor.write_failed, why);
    }
    co_return std::nullopt;
  }
  if (!recovery_link && !road.invite_token.empty()) {
    auto consumed = co_await deps_.invites->Consume(road.invite_token, in_tx);
    if (!consumed) deps_.log->Warn(area + ": consume invite failed", {{"error", consumed.error()}});
  }
  // Read through in_tx, so the authenticator just written counts although it is not committed: an
  // account that had one before gets 2 here, and Activate decides on that 2.
  auto enrolled = co_await policy_->EnrolledCount(account.id, in_tx);
  if (!enrolled) {
    FailInternal(*deps_.log, res, area + ": count credentials failed", enrolled.error());
    co_return std::nullopt;
  }
  auto activated = co_await policy_->Activate(account, *enrolled, in_tx);
  if (!activated) {
    FailInternal(*deps_.log, res, area + ": set status failed", activated.error());
    co_return std::nullopt;
  }
  if (activated->role_error) {
    deps_.log->Log(factor.role_failure, area + ": assign player role failed",
                   {{"error", *activated->role_error}});
  }
  if (auto committed = co_await (*tx)->Commit(); !committed) {
    FailInternal(*deps_.log, res, factor.write_failed, committed.error());
    co_return std::nullopt;
  }
  // Here account still holds the status from before the write, so only a change to active counts;
  // an active account adding one more does not. Placed after the commit, a rolled-back activation
  // is not counted.
  if (activated->status == user::Status::kActive && account.status != user::Status::kActive) {
    CountActivation();
  }
  if (recovered) co_await AuditRecovery(req, account.id, *recovered);
  co_return Enrolled{*enrolled, activated->status};
}

boost::asio::awaitable<JSONReply> AuthHandler::EnrolledReply(const user::User& account,
                                                             const Enrolled& enrolled,
                                                             std::string_view log_area) const {
  JSONReply reply;
  // g++ 12 destroys a co_await result inside ?: twice: a plain if.
  if (enrolled.status == user::Status::kPending) {
    // IssueGrant gives "" when no grant could be stored. The member is then left out and the reply
    // still goes out, since the authenticator is already committed.
    std::string grant = co_await IssueGrant(account.id, log_area);
    if (!grant.empty()) reply.String("enrolment_grant", grant);
  }
  reply.Int("enrolled_count", enrolled.count)
      .String("status", user::StatusName(enrolled.status))
      .Int("user_id", account.id);
  co_return reply;
}

}  // namespace server
