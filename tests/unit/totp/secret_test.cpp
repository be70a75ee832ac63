/*
 * Checks key generation end to end: the secret, the provisioning URI built around it and the QR
 * image as a data URI must agree with one another. A code computed from the decoded secret must
 * also pass validation. Refusal is checked for an empty issuer, an empty account and an account
 * name too long to draw.
 */
#include "totp/secret.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/matchers.hpp"
#include "totp/params.hpp"
#include "totp/qr_svg.hpp"
#include "totp/validate.hpp"
#include "util/encoding.hpp"

namespace totp {
namespace {

using testsupport::FailsWith;
using testsupport::IsOk;

TEST(GenerateSecret, SecretURIAndDataURI) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto key = GenerateSecret("alice@example.test", kIssuer);
    ASSERT_THAT(key, IsOk());
    // Base32 carries 5 bits a character, so 32 characters are 160 bits, or 20 whole bytes, and
    // need no padding.
    ASSERT_EQ(key->secret.size(), 32u);
    EXPECT_EQ(key->secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos)
        << key->secret;
    EXPECT_TRUE(seen.insert(key->secret).second) << "secret repeated";

    EXPECT_EQ(key->uri,
              "otpauth://totp/Vantrel:alice@example.test?algorithm=SHA1&digits=6"
              "&issuer=Vantrel&period=30&secret=" +
                  key->secret);

    const std::string prefix = "data:image/svg+xml;base64,";
    ASSERT_TRUE(key->qr_data_uri.starts_with(prefix));
    auto svg = util::Base64Decode(key->qr_data_uri.substr(prefix.size()));
    ASSERT_THAT(svg, IsOk());
    EXPECT_EQ(*svg, QRSVG(key->uri).value());
    EXPECT_TRUE(svg->starts_with("<svg "));

    // The secret as shown is the secret that codes are checked against.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto raw = DecodeSecret(key->secret);
    ASSERT_THAT(raw, IsOk());
    EXPECT_EQ(raw->size(), kSecretBytes);
    // Code and check share one `now`, so a step boundary passing meanwhile cannot change the
    // result.
    EXPECT_TRUE(Validate(HOTP(*raw, std::uint64_t(TimeStep(now))), key->secret, now));
  }
}

TEST(GenerateSecret, RefusesEmptyIssuerOrAccount) {
  auto no_issuer = GenerateSecret("alice@example.test", "");
  ASSERT_THAT(no_issuer, FailsWith(ErrMissingIssuer));

  auto no_account = GenerateSecret("", kIssuer);
  ASSERT_THAT(no_account, FailsWith(ErrMissingAccountName));
}

TEST(GenerateSecret, RefusesAnAccountNameTooLongForAQRCode) {
  // 3000 bytes of account name alone exceed the 2331 that the largest QR version holds at level M.
  auto key = GenerateSecret(std::string(3000, 'a'), kIssuer);
  ASSERT_FALSE(key.has_value());
  EXPECT_FALSE(key.error().text().empty());
}

}  // namespace
}  // namespace totp
