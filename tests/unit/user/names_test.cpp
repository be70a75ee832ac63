#include "user/names.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

#include "support/matchers.hpp"
#include "user/text.hpp"
#include "user/user.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace {

using testsupport::IsOk;

constexpr const char* kLength = "username must be 3-20 characters";
constexpr const char* kInvalid =
    "username contains invalid characters; allowed: letters, digits, underscore, hyphen";
constexpr const char* kStart = "username must start with a letter or digit";
constexpr const char* kReserved = "username is reserved";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ValidateUsername, Table) {
  struct Case {
    std::string name;
    const char* want;  // nullptr: valid
  };
  const Case cases[] = {
      // Length in bytes, checked first.
      {"ab", kLength},
      {"", kLength},
      {"abc", nullptr},
      {Repeat("a", 20), nullptr},
      {Repeat("a", 21), kLength},
      {Repeat("é", 10), kInvalid},  // 20 bytes, passes the length test
      {Repeat("é", 11), kLength},   // 22 bytes
      {"!" + Repeat("a", 30), kLength},
      // Characters.
      {"Ab_9-z", nullptr},
      {"9lives", nullptr},
      {"_abc", kStart},
      {"-abc", kStart},
      {"!abc", kInvalid},
      {"ab c", kInvalid},
      {"ab.c", kInvalid},
      {"abé", kInvalid},
      {"ab\xff", kInvalid},                 // invalid UTF-8
      {std::string("ab\0c", 4), kInvalid},  // NUL
      {"\xc3\xa9"
       "bc",
       kInvalid},  // non-ASCII letter in first place
      // The first code point is judged fully before any later one.
      {"_ab!", kStart},
      {"-!!", kStart},
      {"a_!", kInvalid},
      // Reserved names in any letter case; the invalid-character rule wins.
      {"admin", kReserved},
      {"ADMIN", kReserved},
      {"Moderator", kReserved},
      {"sYsTeM", kReserved},
      {"root", kReserved},
      {"Support", kReserved},
      {"VANTREL", kReserved},
      {"admin1", nullptr},
      {"roots", nullptr},
  };
  for (const Case& c : cases) {
    auto got = user::ValidateUsername(c.name);
    if (c.want == nullptr) {
      EXPECT_THAT(got, IsOk()) << "name " << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << "name " << c.name << " passed";
      EXPECT_EQ(got.error().text(), c.want) << "name " << c.name;
    }
  }
}

TEST(ValidateUsername, ReservedNamesAreLowerCase) {
  EXPECT_EQ(user::ReservedUsernames.size(), 6u);
  for (const auto& name : user::ReservedUsernames) {
    EXPECT_EQ(user::NormalizeUsernameCI(name), name);
  }
}

// Addresses that display as another (bidirectional overrides), carry
// control characters into logs and listings, or are not text are refused.
TEST(ValidateEmailText, Table) {
  struct Case {
    std::string email;
    bool ok;
  } cases[] = {
      {"alice@example.org", true},
      {"Ünïcødé@例え.jp", true},
      {"\xEF\xBF\xBD@example.org", true},  // U+FFFD written out is text
      {"", false},
      {"alice@example.org\n", false},
      {"alice\r\nBcc: x@example.org", false},
      {"al\tice@example.org", false},
      {std::string("al\0ice@example.org", 18), false},
      {"alice\x7F@example.org", false},
      {"alice\xC2\x85@example.org", false},      // NEL, a C1 control
      {"\xE2\x80\xAEgro.elpmaxe@ecila", false},  // RIGHT-TO-LEFT OVERRIDE
      {"alice\xE2\x81\xA6@example.org", false},  // LEFT-TO-RIGHT ISOLATE
      {"alice\xE2\x80\x8F@example.org", false},  // RIGHT-TO-LEFT MARK
      {"alice\xFF@example.org", false},          // not UTF-8
      {"alice\xC3@example.org", false},          // cut sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user::ValidateEmailText(c.email).has_value(), c.ok) << c.email;
  }
}

TEST(NormalizeEmail, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Alice@Example.COM", "alice@example.com"},
      {"  bob@example.org \t\r\n", "bob@example.org"},
      // Unicode white space: no-break space, ideographic space, next line.
      {"\u00a0\u3000carol@example.org\u0085", "carol@example.org"},
      // Inner white space stays; nothing but case and ends is touched.
      {" a b@C ", "a b@c"},
      {"not an address", "not an address"},
      {"", ""},
      {" \t ", ""},
      // Simple (one-to-one) case mapping per code point.
      {"ÄÖÜ@ÉXAMPLE.ORG", "äöü@éxample.org"},
      {"ΣΑΣ", "σασ"},     // no final-sigma context rule
      {"İ", "i"},         // U+0130 maps to plain i, not i + combining dot
      {"ß\u1e9e", "ßß"},  // capital sharp s to ß; ß is left alone
      // A byte that is not UTF-8 becomes U+FFFD, so the result always is.
      {"A\xff"
       "B",
       "a\uFFFDb"},
      {"\xe2\x82 X", "\uFFFD\uFFFD x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user::NormalizeEmail(c.in), c.want) << "input " << c.in;
  }
}

TEST(NormalizeUsernameCI, LowerCasesWithoutTrimming) {
  EXPECT_EQ(user::NormalizeUsernameCI(" MiXed_Case "), " mixed_case ");
  EXPECT_EQ(user::NormalizeUsernameCI("ÉCOLE"), "école");
}

// E-mail addresses are trimmed with util's white-space table; they were
// trimmed with ICU's White_Space property before, and the two must agree on
// every code point.
TEST(TrimSpace, AgreesWithICUWhiteSpace) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    util::AppendUTF8(text, c);
    const bool trimmed = util::TrimSpace(text + "x" + text) == "x";
    ASSERT_EQ(trimmed, u_isUWhiteSpace(static_cast<UChar32>(c)) != 0)
        << std::hex << static_cast<std::uint32_t>(c);
  }
  EXPECT_EQ(user::NormalizeEmail("\u3000 A@Example.ORG\u2029"), "a@example.org");
}

}  // namespace

TEST(Status, ColumnTextRoundTripsAndUnknownTextIsNeitherActiveNorDisabled) {
  for (auto s : {user::Status::kPending, user::Status::kActive, user::Status::kDisabled}) {
    EXPECT_EQ(user::ParseStatus(user::StatusName(s)), s) << user::StatusName(s);
  }
  for (std::string_view text : {"", "Active", "locked", "active "}) {
    EXPECT_EQ(user::ParseStatus(text), user::Status::kOther) << text;
  }
  EXPECT_EQ(user::StatusName(user::Status::kOther), "");
}
