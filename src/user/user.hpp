// The account record and the fixed values around it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace user {

// Account statuses: new accounts are pending until they hold enough authenticators.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusActive = "active";
// Set by the operator; refused wherever a non-active account is, and never
// made active by an enrolment.
inline constexpr std::string_view kStatusDisabled = "disabled";

// The role every account receives when it becomes active.
inline constexpr std::string_view kRolePlayer = "player";

inline const util::ErrorKind ErrNotFound{"user not found"};
inline const util::ErrorKind ErrConflict{"user conflict"};

// One row of `users`; a plain value. The empty record (id 0) accompanies errors.
struct User {
  std::int64_t id = 0;
  std::string email;            // normalised
  std::string username;         // letter case as registered
  std::string username_ci;      // lower-case form of username
  std::string webauthn_handle;  // 32 random bytes, raw
  std::string status;

  bool operator==(const User&) const = default;
};

}  // namespace user
