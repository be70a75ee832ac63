/*
 * Normalises and checks the text of e-mail addresses and usernames. The normalisers return a form
 * for comparison and report no errors; the validators walk the text code point by code point and
 * return the first problem they meet. ValidateUsername folds the name before the reserved lookup,
 * so "Admin" is refused like "admin".
 */
#include "user/names.hpp"

#include "user/text.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace user {

// The lookup uses the folded name, so an entry with a capital letter would never match.
const std::set<std::string, std::less<>> ReservedUsernames = {
    "admin", "moderator", "system", "root", "support", "vantrel",
};

std::string NormalizeEmail(std::string_view email) { return ToLower(util::TrimSpace(email)); }

std::string NormalizeUsernameCI(std::string_view username) { return ToLower(username); }

namespace {

bool IsASCIILetterOrDigit(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

bool IsUsernameChar(char32_t c) { return IsASCIILetterOrDigit(c) || c == U'_' || c == U'-'; }

}  // namespace

util::Result<void> ValidateEmailText(std::string_view email) {
  if (email.empty()) return util::Fail("email address is empty");
  for (std::size_t pos = 0; pos < email.size();) {
    const std::size_t start = pos;
    const char32_t c = util::NextRune(email, pos);
    // U+FFFD stands for a decoding failure but may also be typed as a real character; only the
    // latter occupies exactly the bytes EF BF BD.
    const bool malformed = c == 0xFFFD && email.substr(start, pos - start) != "\xEF\xBF\xBD";
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    // LRM, RLM, ALM and the embeddings, overrides and isolates.
    const bool bidi = c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
                      (c >= 0x2066 && c <= 0x2069);
    if (malformed) return util::Fail("email address is not valid UTF-8");
    if (control || bidi) {
      return util::Fail("email address contains control or text-direction characters");
    }
  }
  return {};
}

util::Result<void> ValidateUsername(std::string_view username) {
  // Bytes and characters are the same count for any name that passes, because the loop below
  // admits ASCII only.
  if (username.size() < kUsernameMinLen || username.size() > kUsernameMaxLen) {
    return util::Fail("username must be 3-20 characters");
  }
  // Each code point is judged completely before the next is looked at, so a
  // bad first character is reported as such even when a later one is invalid.
  bool first = true;
  for (std::size_t pos = 0; pos < username.size();) {
    const char32_t c = util::NextRune(username, pos);
    if (!IsUsernameChar(c)) {
      return util::Fail(
          "username contains invalid characters; allowed: letters, digits, underscore, hyphen");
    }
    // Underscore and hyphen pass the check above but not in first place: "a_b" is accepted, "_ab"
    // is not.
    if (first && !IsASCIILetterOrDigit(c)) {
      return util::Fail("username must start with a letter or digit");
    }
    first = false;
  }
  if (ReservedUsernames.contains(NormalizeUsernameCI(username))) {
    return util::Fail("username is reserved");
  }
  return {};
}

}  // namespace user
