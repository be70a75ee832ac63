// GoogleMock matchers for util::Result: on a mismatch they print the error
// text (or the value's absence) instead of a bare "false".
//
//   ASSERT_THAT(r, IsOk());
//   EXPECT_THAT(r, IsOkAndHolds(42));
//   EXPECT_THAT(r, FailsWith(HasSubstr("parse dsn: ")));
//   EXPECT_THAT(r, FailsWith(user::ErrNotFound));   // by identity, through Wrap
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "util/error.hpp"

namespace testsupport {

// What a failed Result says, or that an optional is empty.
template <class T>
std::string Why(const T& r) {
  if constexpr (requires { r.error().text(); }) {
    return "which failed with \"" + r.error().text() + "\"";
  } else {
    return "which is empty";
  }
}

// A Result (or an optional) that holds a value.
MATCHER(IsOk, negation ? "holds no value" : "holds a value") {
  if (arg.has_value()) return true;
  *result_listener << Why(arg);
  return false;
}

MATCHER_P(IsOkAndHolds, m,
          negation ? "fails or holds another value" : "succeeds with a matching value") {
  if (!arg.has_value()) {
    *result_listener << Why(arg);
    return false;
  }
  return ::testing::ExplainMatchResult(m, *arg, result_listener);
}

MATCHER_P(FailsWithText, m,
          "fails with a text that " + ::testing::DescribeMatcher<std::string>(m, negation)) {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with \"" << arg.error().text() << "\"";
  return ::testing::Matches(m)(arg.error().text());
}

MATCHER_P(FailsWithKind, kind, std::string("fails with \"") + std::string(kind->text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with \"" << arg.error().text() << "\"";
  return arg.error().Is(*kind);
}

// A text matcher or an exact text.
template <class M>
auto FailsWith(M text) {
  return FailsWithText(text);
}
// A fixed error value, compared by identity.
inline auto FailsWith(const util::ErrorKind& kind) { return FailsWithKind(&kind); }

}  // namespace testsupport
