/*
 * Converts account statuses to and from their column text; unrecognised text becomes kOther, which
 * turns back into an empty string, so the stored wording is lost.
 */
#include "user/user.hpp"

namespace user {

std::string_view StatusName(Status s) {
  switch (s) {
    case Status::kPending:
      return "pending";
    case Status::kActive:
      return "active";
    case Status::kDisabled:
      return "disabled";
    case Status::kOther:
      break;
  }
  return "";
}

Status ParseStatus(std::string_view text) {
  if (text == "pending") return Status::kPending;
  if (text == "active") return Status::kActive;
  if (text == "disabled") return Status::kDisabled;
  return Status::kOther;
}

}  // namespace user
