// Enrolment grants: once a browser has finished the first registration of a
// pending account, it alone may add the further authenticators the account
// needs, whoever else holds the (now used) invitation link. The grant is a
// random token handed to that browser; Redis keeps only its SHA-256, for 30
// minutes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace redis {
class Client;
}

namespace enrol {

inline constexpr std::chrono::seconds kGrantTTL{30 * 60};

class GrantStore {
 public:
  explicit GrantStore(std::shared_ptr<redis::Client> rdb) : rdb_(std::move(rdb)) {}

  // A new grant for the account: 64 lower-case hex characters.
  boost::asio::awaitable<util::Result<std::string>> Issue(std::int64_t user_id) const;
  // True when token is a live grant of this account. A token of any other
  // shape is false without asking Redis.
  boost::asio::awaitable<util::Result<bool>> Check(std::string token, std::int64_t user_id) const;

 private:
  std::shared_ptr<redis::Client> rdb_;
};

}  // namespace enrol
