// The account record and the fixed values around it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace user {

// Account statuses: new accounts are pending until they hold enough
// authenticators. Disabled is set by the operator; it is refused wherever a
// non-active account is, and never made active by an enrolment. A value an
// operator wrote that is none of these reads as kOther: not active, not
// disabled.
enum class Status { kPending, kActive, kDisabled, kOther };

// The column's text: "pending", "active", "disabled" ("" for kOther).
std::string_view StatusName(Status s);
Status ParseStatus(std::string_view text);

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
  Status status = Status::kPending;

  bool operator==(const User&) const = default;
};

}  // namespace user
