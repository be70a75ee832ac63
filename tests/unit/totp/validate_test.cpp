/*
 * Checks code validation against published vectors, codes computed here with HOTP and the output
 * of oathtool. HOTP takes the raw key while the validators take its base32 text, so kRFCSecret and
 * the literal digits must stay the same key. Times are passed in through At, which keeps these
 * cases independent of the clock.
 */
#include "totp/validate.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <string>

#include "totp/base32.hpp"

namespace totp {
namespace {

// The RFC 6238 SHA-1 seed "12345678901234567890" in base32.
constexpr const char* kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

std::chrono::sys_seconds At(std::int64_t unix_seconds) {
  return std::chrono::sys_seconds(std::chrono::seconds(unix_seconds));
}

// RFC 6238 appendix B (SHA-1), the eight digits truncated to the low six.
TEST(Validate, AcceptsRFC6238Vectors) {
  struct Case {
    std::int64_t time;
    const char* code;
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  // Second 59 is the last of step 1, as 59 / 30 = 1. The last time, 20000000000, does not fit in
  // 32 bits, hence the 64-bit field.
  for (const auto& c : cases) {
    EXPECT_EQ(HOTP("12345678901234567890", std::uint64_t(c.time / 30)), c.code) << c.time;
    auto step = ValidateStep(c.code, kRFCSecret, At(c.time));
    ASSERT_TRUE(step.has_value()) << c.time;
    EXPECT_EQ(*step, c.time / 30);
  }
}

TEST(Validate, WindowIsOneStepEitherSide) {
  const std::int64_t now = 1111111111;  // step 37037037, 1 s into it
  const std::int64_t t = now / 30;
  const std::string key = "12345678901234567890";
  struct Case {
    std::int64_t step;
    bool ok;
  } cases[] = {{t, true}, {t + 1, true}, {t - 1, true}, {t - 2, false}, {t + 2, false}};
  for (const auto& c : cases) {
    const std::string code = HOTP(key, std::uint64_t(c.step));
    auto step = ValidateStep(code, kRFCSecret, At(now));
    EXPECT_EQ(step.has_value(), c.ok) << c.step - t;
    // EXPECT_EQ does not stop the test, so `step` is tested again before it is dereferenced.
    if (c.ok && step) {
      EXPECT_EQ(*step, c.step);
    }
  }
  // The first and last second of a step share its window.
  EXPECT_TRUE(Validate(HOTP(key, t - 1), kRFCSecret, At(t * 30)));
  // One second later the current step is t + 1, which leaves the code for t - 1 two steps behind
  // and outside the window.
  EXPECT_FALSE(Validate(HOTP(key, t - 1), kRFCSecret, At(t * 30 + 30)));
  EXPECT_TRUE(Validate(HOTP(key, t + 1), kRFCSecret, At(t * 30 + 29)));
}

TEST(Validate, CodeForm) {
  const auto now = At(1111111111);  // code 050471
  struct Case {
    std::string code;
    bool ok;
  } cases[] = {
      {"050471", true},
      {"  050471 ", true},
      {"\t050471\r\n", true},
      {"\xC2\xA0"
       "050471\xE3\x80\x80",
       true},  // no-break and ideographic spaces
      {"05047", false},
      {"0504710", false},
      {"50471", false},  // leading zero dropped
      {"050 471", false},
      {"      ", false},
      {"", false},
      {"05047a", false},
      {"050472", false},
  };
  // Surrounding white space is ignored, but a space between digits is not, and the length must be
  // exactly six.
  for (const auto& c : cases) EXPECT_EQ(Validate(c.code, kRFCSecret, now), c.ok) << c.code;
}

TEST(Validate, SecretForm) {
  const auto now = At(1111111111);
  // A 16-byte key: base32 needs 26 characters and would be padded with six "=".
  const std::string key = "0123456789abcdef";
  // 16 bytes are 128 bits, which take 26 characters of 5 bits; six "=" fill the last group of
  // eight, giving 32.
  const std::string padded = Base32Encode(key) + "======";
  const std::string code = HOTP(key, std::uint64_t(1111111111 / 30));
  std::string lower = Base32Encode(key);
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));

  struct Case {
    std::string secret;
    bool ok;
  } cases[] = {
      {padded, true},
      {Base32Encode(key), true},  // unpadded
      {lower, true},
      {" " + Base32Encode(key) + "\n", true},
      {Base32Encode(key) + "1", false},          // not base32
      {Base32Encode(key).substr(0, 25), false},  // a dangling character
      {"", false},                               // an empty key would make every code public
      {"   ", false},
  };
  // The code is right for the key in every case, so only the form of the secret decides the
  // result.
  for (const auto& c : cases) EXPECT_EQ(Validate(code, c.secret, now), c.ok) << c.secret;
}

// The same secret and instant through an independent implementation.
TEST(Validate, AgreesWithOathtool) {
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  for (std::int64_t t : {std::int64_t(59), std::int64_t(1700000000), std::int64_t(1999999999)}) {
    const std::string cmd = "oathtool --totp -b " + secret + " --now @" + std::to_string(t);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::array<char, 64> buf{};
    std::string out;
    while (fgets(buf.data(), int(buf.size()), p) != nullptr) out += buf.data();
    ASSERT_EQ(pclose(p), 0) << cmd << " (is oathtool installed?)";
    // Six digits and the newline that oathtool prints; the newline stays on, since validation
    // trims it.
    ASSERT_EQ(out.size(), 7u) << out;
    EXPECT_TRUE(Validate(out, secret, At(t))) << out;
    // Stricter than the line above, which would also accept a code from a neighbouring step.
    EXPECT_EQ(ValidateStep(out, secret, At(t)), t / 30);
  }
}

TEST(Validate, TimeStepFloorsBeforeTheEpoch) {
  EXPECT_EQ(TimeStep(At(0)), 0);
  EXPECT_EQ(TimeStep(At(29)), 0);
  EXPECT_EQ(TimeStep(At(30)), 1);
  // Plain integer division would truncate -1 / 30 to 0 and merge the seconds just before the epoch
  // into step 0.
  EXPECT_EQ(TimeStep(At(-1)), -1);
}

}  // namespace
}  // namespace totp
