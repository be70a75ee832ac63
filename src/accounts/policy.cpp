/*
 * Counts an account's authenticators across two stores and turns such a count into a status
 * change. Activate takes the count as an argument and does not look it up, so the caller obtains
 * it first. Both methods hand opts on to each store call.
 */
#include "accounts/policy.hpp"

#include "totp/store.hpp"
#include "user/store.hpp"
#include "user/user.hpp"

namespace accounts {

Policy::Policy(std::shared_ptr<const user::Store> users, std::shared_ptr<const totp::Store> totp,
               std::int64_t min_credentials)
    : users_(std::move(users)),
      totp_(std::move(totp)),
      min_credentials_(min_credentials >= 1 ? min_credentials : 1) {}

boost::asio::awaitable<util::Result<std::int64_t>> Policy::EnrolledCount(
    std::int64_t user_id, postgres::QueryOptions opts) const {
  auto passkeys = co_await users_->CountCredentials(user_id, opts);
  if (!passkeys) co_return util::Fail(passkeys.error());
  auto app = co_await totp_->HasVerified(user_id, opts);
  co_return *passkeys + ((app && *app) ? 1 : 0);
}

boost::asio::awaitable<util::Result<Policy::Activation>> Policy::Activate(
    const user::User& account, std::int64_t enrolled, postgres::QueryOptions opts) const {
  Activation a;
  // Below the threshold no store is called, so nothing is written.
  if (enrolled < min_credentials_) {
    a.status = user::Status::kPending;
    co_return a;
  }
  auto set = co_await users_->Activate(account.id, opts);
  if (!set) co_return util::Fail(set.error());
  a.status = *set;
  if (a.status != user::Status::kActive) co_return a;
  // The status is already set here, so a failed grant is reported beside it in role_error and not
  // as a failure of the call.
  auto role = co_await users_->AssignRole(account.id, std::string(user::kRolePlayer), opts);
  if (!role) a.role_error = role.error();
  co_return a;
}

}  // namespace accounts
