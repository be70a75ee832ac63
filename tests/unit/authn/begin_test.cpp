/*
 * Checks the options sent to the browser and the ceremony state kept for the finish step by
 * comparing their whole JSON text, so member order, escaping and left-out members all count.
 * FixedService swaps the random source for a counting pattern, which makes the challenge
 * predictable enough to write into the expected text; Alice and Cred supply the user and the
 * credentials. Further tests cover a failing random source, the default source, reading a state
 * back from its JSON, and transaction ids. Each test builds its own service and user, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <set>

#include "authn/ceremony_state.hpp"
#include "authn/service.hpp"
#include "authn/txn_id.hpp"
#include "support/matchers.hpp"

namespace authn {
namespace {

using testsupport::FailsWith;
using testsupport::IsOk;

// The challenge is the bytes 0..31; the handle the bytes 100..131.
Service FixedService(std::string resident_key = "discouraged") {
  Sources src;
  // Byte i of the output is i, whatever length is asked for, so each ceremony begun by this
  // service gets the same challenge.
  src.random_bytes = [](std::size_t n) -> util::Result<std::string> {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i);
    return b;
  };
  auto s = Service::New({.rp_id = "example.com",
                         .rp_display_name = "Tarnhold <Test>",
                         .rp_origins = {"https://example.com"},
                         .resident_key = std::move(resident_key)},
                        src);
  EXPECT_THAT(s, IsOk());
  return *s;
}

WebAuthnUser Alice() {
  std::string handle;
  // Bytes from 128 up are not ASCII, so the handle only survives JSON if it is encoded. Byte 126
  // also ends a three-byte group and yields digit 62, which is "-" in base64url and "+" in
  // standard base64, so the expected texts show which alphabet was used.
  for (int i = 100; i < 132; ++i) handle += static_cast<char>(i);
  return {.account = {.id = 7,
                      .email = "alice@example.com",
                      .username = "Alice",
                      .webauthn_handle = handle},
          .credentials = {}};
}

user::Credential Cred(std::string id, std::vector<std::string> transports) {
  user::Credential c;
  c.id = std::move(id);
  c.transports = std::move(transports);
  return c;
}

// Unpadded base64url of 32 bytes: 256 bits at 6 bits a character give 43 characters. Options and
// state carry the same text.
constexpr const char* kChallenge = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// The order is part of the expectation, since the JSON is compared as text. The same list appears
// in the options as pubKeyCredParams and in the registration state as credParams.
constexpr const char* kParams =
    R"([{"type":"public-key","alg":-7},{"type":"public-key","alg":-35},)"
    R"({"type":"public-key","alg":-36},{"type":"public-key","alg":-257},)"
    R"({"type":"public-key","alg":-258},{"type":"public-key","alg":-259},)"
    R"({"type":"public-key","alg":-37},{"type":"public-key","alg":-38},)"
    R"({"type":"public-key","alg":-39},{"type":"public-key","alg":-8}])";

TEST(BeginTest, RegistrationOptionsAndState) {
  WebAuthnUser u = Alice();
  // Existing credentials are not excluded.
  u.credentials.push_back(Cred("cred-1", {"usb"}));
  auto r = FixedService().BeginRegistration(u);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(ToJSON(r->options),
            std::string(
                R"({"publicKey":{"rp":{"name":"Tarnhold \u003cTest\u003e","id":"example.com"},)") +
                R"("user":{"name":"alice@example.com","displayName":"Alice",)" +
                R"("id":"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM"},)" + R"("challenge":")" +
                kChallenge + R"(","pubKeyCredParams":)" + kParams +
                R"(,"timeout":300000,"authenticatorSelection":{"userVerification":"preferred"}}})");
  // Unlike the options, the state writes the user id in standard padded base64: "+" for "-" and a
  // closing "=". The expiry is still the zero time at this point.
  EXPECT_EQ(
      ToJSON(r->state),
      std::string(R"({"challenge":")") + kChallenge +
          R"(","rpId":"example.com","user_id":"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=",)" +
          R"("expires":"0001-01-01T00:00:00Z","userVerification":"preferred","credParams":)" +
          kParams + "}");
}

TEST(BeginTest, LoginOptionsAndState) {
  WebAuthnUser u = Alice();
  // The bytes fb ff fe split into the digits 62, 63, 63, 62, giving "-__-" in the options and
  // "+//+" in the state. Having no transports, this credential must also appear without that
  // member.
  u.credentials = {Cred("cred-1", {"usb", "nfc"}), Cred("\xfb\xff\xfe", {})};
  auto r = FixedService().BeginLogin(u);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(ToJSON(r->options),
            std::string(R"({"publicKey":{"challenge":")") + kChallenge +
                R"(","timeout":300000,"rpId":"example.com","allowCredentials":[)" +
                R"({"type":"public-key","id":"Y3JlZC0x","transports":["usb","nfc"]},)" +
                R"({"type":"public-key","id":"-__-"}],"userVerification":"preferred"}})");
  EXPECT_EQ(
      ToJSON(r->state),
      std::string(R"({"challenge":")") + kChallenge +
          R"(","rpId":"example.com","user_id":"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=",)" +
          R"("allowed_credentials":["Y3JlZC0x","+//+"],"expires":"0001-01-01T00:00:00Z",)"
          R"("userVerification":"preferred"})");
}

TEST(BeginTest, ResidentKeyAskedOfNewCredentials) {
  struct Case {
    std::string setting, selection;
  } cases[] = {
      {"discouraged", R"({"userVerification":"preferred"})"},
      {"preferred", R"({"residentKey":"preferred","userVerification":"preferred"})"},
      {"required",
       R"({"residentKey":"required","requireResidentKey":true,"userVerification":"preferred"})"},
  };
  // Only "required" adds requireResidentKey; "discouraged" leaves out both resident key members.
  for (const auto& c : cases) {
    auto r = FixedService(c.setting).BeginRegistration(Alice());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Matching the end of the text also pins authenticatorSelection as the last member: the two
    // added braces close publicKey and the outer object.
    EXPECT_TRUE(ToJSON(r->options).ends_with(R"("authenticatorSelection":)" + c.selection + "}}"))
        << c.setting << ": " << ToJSON(r->options);
  }
}

TEST(BeginTest, DiscoverableLoginNamesNoCredentialAndNoUser) {
  auto r = FixedService().BeginDiscoverableLogin();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // User verification is "required" here, while the login for a known user above asks for
  // "preferred".
  EXPECT_EQ(ToJSON(r->options), std::string(R"({"publicKey":{"challenge":")") + kChallenge +
                                    R"(","timeout":300000,"rpId":"example.com",)"
                                    R"("userVerification":"required"}})");
  EXPECT_EQ(ToJSON(r->state),
            std::string(R"({"challenge":")") + kChallenge +
                R"(","rpId":"example.com","user_id":"",)"
                R"("expires":"0001-01-01T00:00:00Z","userVerification":"required"})");
}

TEST(BeginTest, LoginWithoutCredentialsFails) {
  auto r = FixedService().BeginLogin(Alice());
  ASSERT_THAT(r, FailsWith(ErrNoCredentials));
  EXPECT_EQ(r.error().text(), "Found no credentials for user");
}

TEST(BeginTest, RandomFailureFailsBegin) {
  Sources src;
  // The service is still created with this source; the error has to surface when a ceremony
  // begins.
  src.random_bytes = [](std::size_t) -> util::Result<std::string> {
    return util::Fail("entropy gone");
  };
  auto s = Service::New(
      {.rp_id = "example.com", .rp_display_name = "T", .rp_origins = {"https://example.com"}}, src);
  ASSERT_THAT(s, IsOk());
  WebAuthnUser u = Alice();
  // Without a credential BeginLogin would fail with ErrNoCredentials, and the test would pass
  // without reaching the random source.
  u.credentials.push_back(Cred("c", {}));
  EXPECT_FALSE(s->BeginRegistration(u).has_value());
  EXPECT_FALSE(s->BeginLogin(u).has_value());
}

TEST(BeginTest, ChallengesAreFresh) {
  // No Sources argument, so this runs on the default random source; 43 characters again mean 32
  // bytes.
  auto s = Service::New(
      {.rp_id = "example.com", .rp_display_name = "T", .rp_origins = {"https://example.com"}});
  ASSERT_THAT(s, IsOk());
  auto a = s->BeginRegistration(Alice());
  auto b = s->BeginRegistration(Alice());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->state.challenge.size(), 43u);
  EXPECT_NE(a->state.challenge, b->state.challenge);
}

TEST(CeremonyStateTest, RoundTripsThroughJSON) {
  WebAuthnUser u = Alice();
  // The explicit length keeps the leading NUL byte, at which a plain literal would end, so an id
  // with a zero byte goes through the round trip too.
  u.credentials = {Cred("cred-1", {}), Cred(std::string("\0\x01", 2), {})};
  auto reg = FixedService().BeginRegistration(u);
  auto login = FixedService().BeginLogin(u);
  ASSERT_TRUE(reg && login);
  // The two states differ in shape: the registration state holds credParams, the login state the
  // allowed credential ids.
  for (const CeremonyState& s : {reg->state, login->state}) {
    auto back = ParseCeremonyState(ToJSON(s));
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, s);
  }
}

TEST(CeremonyStateTest, UndecodableStatesFail) {
  // The texts range from empty and cut-off input through a wrong top-level type, bad base64 and
  // members of the wrong type to an object followed by a second one.
  for (const char* text :
       {"", "{", "[]", R"({"user_id":"not base64!"})", R"({"allowed_credentials":"x"})",
        R"({"credParams":[{"alg":1.5}]})", R"({"challenge":1})", R"({"a":1} {})"}) {
    EXPECT_FALSE(ParseCeremonyState(text).has_value()) << text;
  }
}

TEST(TxnIDTest, FreshLowerHex) {
  // A repeated id would collapse in the set and leave fewer than two entries.
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto id = NewTxnID();
    ASSERT_THAT(id, IsOk());
    ASSERT_EQ(id->size(), 32u);
    for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace authn
