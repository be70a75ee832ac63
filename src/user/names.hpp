// The rules for e-mail addresses and usernames shared by the gateway and the
// invite command.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace user {

inline constexpr std::size_t kUsernameMinLen = 3;  // bytes
inline constexpr std::size_t kUsernameMaxLen = 20;

// Lower-case names that nobody may register, in any letter case.
extern const std::set<std::string, std::less<>> ReservedUsernames;

// Surrounding Unicode white space removed, every code point lower-cased.
// Nothing else is checked: the text need not look like an address.
std::string NormalizeEmail(std::string_view email);

// Checks that an e-mail address is text a person can read and compare: not
// empty, valid UTF-8, no control characters and no bidirectional formatting
// characters (which make one address display as another). The error text is
// a message meant for people.
util::Result<void> ValidateEmailText(std::string_view email);

// The case-folded username that makes names unique regardless of letter case:
// every code point lower-cased, nothing trimmed.
std::string NormalizeUsernameCI(std::string_view username);

// Checks a username; the error text is a message meant for people.
util::Result<void> ValidateUsername(std::string_view username);

}  // namespace user
