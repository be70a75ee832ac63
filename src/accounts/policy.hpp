// The rules that span an account's authenticators: how many it has, and when
// a pending account becomes active.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "postgres/pool.hpp"
#include "user/user.hpp"
#include "util/error.hpp"

namespace totp {
class Store;
}
namespace user {
class Store;
struct User;
}  // namespace user

namespace accounts {

class Policy {
 public:
  // min_credentials below 1 counts as 1.
  Policy(std::shared_ptr<const user::Store> users, std::shared_ptr<const totp::Store> totp,
         std::int64_t min_credentials);

  // Passkeys plus a verified authenticator app; a failing app look-up counts
  // as none.
  boost::asio::awaitable<util::Result<std::int64_t>> EnrolledCount(
      std::int64_t user_id, postgres::QueryOptions opts = {}) const;

  struct Activation {
    user::Status status = user::Status::kPending;  // the account's status afterwards
    std::optional<util::Error> role_error;         // the role "player" could not be granted
  };

  // Makes a pending account active, with the role "player", once enrolled
  // reaches the threshold (a disabled account stays disabled). The error is
  // that of setting the status.
  boost::asio::awaitable<util::Result<Activation>> Activate(const user::User& account,
                                                            std::int64_t enrolled,
                                                            postgres::QueryOptions opts = {}) const;

 private:
  std::shared_ptr<const user::Store> users_;
  std::shared_ptr<const totp::Store> totp_;
  std::int64_t min_credentials_;
};

}  // namespace accounts
