// GoogleMock matchers for util::Result: on a mismatch they print the error
// text (or the value's absence) instead of a bare "false".
//
//   ASSERT_THAT(r, IsOk());
//   EXPECT_THAT(r, IsOkAndHolds(42));
//   EXPECT_THAT(r, FailsWith(HasSubstr("parse dsn: ")));
//   EXPECT_THAT(r, FailsWith(user::ErrNotFound));   // by identity, through Wrap
#pragma once

#include <gmock/gmock.h>

#include "util/error.hpp"

namespace testsupport {

MATCHER(IsOk, negation ? "fails" : "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "which failed with \"" << arg.error().text() << "\"";
  return false;
}

MATCHER_P(IsOkAndHolds, m,
          negation ? "fails or holds another value" : "succeeds with a matching value") {
  if (!arg.has_value()) {
    *result_listener << "which failed with \"" << arg.error().text() << "\"";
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
