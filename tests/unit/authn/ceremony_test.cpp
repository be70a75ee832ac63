// Whole ceremonies against the software authenticator: every offered
// algorithm and attestation format registers and logs in, and each tampering
// of a response makes the finish step fail.
#include <gtest/gtest.h>

#include <functional>

#include "authn/service.hpp"
#include "support/matchers.hpp"
#include "support/softauthn.hpp"

namespace authn {
namespace {

using testsupport::IsOk;

// Both values equal the defaults of the authenticator's options, so a response that no test tweaks
// matches the service's configuration.
constexpr const char* kRPID = "localhost";
constexpr const char* kOrigin = "http://localhost:8080";

// Runs a ceremony in one call: Register and Login begin it, let the software authenticator answer,
// then parse and finish. The hooks alter the answer or the state in between. Neither helper stores
// its result; a credential becomes usable for Login only once Enrol or the test itself puts its
// record in user_.credentials.
class CeremonyTest : public testing::Test {
 protected:
  CeremonyTest() {
    // With no Sources given, challenges are random, so each answer must take its challenge from
    // the ceremony just begun.
    auto s = Service::New({.rp_id = kRPID, .rp_display_name = "Tarnhold", .rp_origins = {kOrigin}});
    EXPECT_THAT(s, IsOk());
    service_ = std::move(*s);
    user_.account = {.id = 1,
                     .email = "alice@example.com",
                     .username = "alice",
                     .webauthn_handle = std::string(32, '\x07')};
  }

  // Begins a registration and answers it with the authenticator.
  util::Result<user::Credential> Register(
      const softauthn::Credential& c,
      const std::function<void(softauthn::RegistrationOptions&)>& tweak = {},
      const std::function<void(CeremonyState&)>& tweak_state = {}) {
    auto begun = service_->BeginRegistration(user_);
    EXPECT_THAT(begun, IsOk());
    softauthn::RegistrationOptions o;
    // Set before the hook runs, so a tweak can replace the challenge or read it to build client
    // data of its own.
    o.challenge_b64url = begun->state.challenge;
    if (tweak) tweak(o);
    // The options already hold their copy of the challenge, so changes made here affect only what
    // FinishRegistration checks and never the authenticator's answer.
    if (tweak_state) tweak_state(begun->state);
    auto parsed = ParseRegistrationResponse(softauthn::RegistrationResponseJSON(c, o));
    // A response that does not parse is reported like one that fails the finish step; callers tell
    // them apart only by the error text.
    if (!parsed) return util::Fail(parsed.error());
    return service_->FinishRegistration(user_, begun->state, *parsed);
  }

  // Begins a login for user_ and answers it with c.
  util::Result<user::Credential> Login(
      const softauthn::Credential& c,
      const std::function<void(softauthn::AssertionOptions&)>& tweak = {},
      const std::function<void(CeremonyState&)>& tweak_state = {}) {
    // Needs at least one record in user_.credentials, since a login for a user without credentials
    // fails to begin.
    auto begun = service_->BeginLogin(user_);
    EXPECT_THAT(begun, IsOk());
    softauthn::AssertionOptions o;
    o.challenge_b64url = begun->state.challenge;
    // The handle goes in as raw bytes and must match the user's. A tweak may change it, or clear
    // it to leave "userHandle" out of the JSON.
    o.user_handle = user_.WebAuthnID();
    if (tweak) tweak(o);
    if (tweak_state) tweak_state(begun->state);
    auto parsed = ParseAssertionResponse(softauthn::AssertionResponseJSON(c, o));
    if (!parsed) return util::Fail(parsed.error());
    return service_->FinishLogin(user_, begun->state, *parsed);
  }

  // Registers c and keeps the credential record for later logins.
  void Enrol(const softauthn::Credential& c, std::uint32_t sign_count = 0, bool be = false) {
    // Both values end up in the stored record, which later logins are measured against: the
    // counter rule uses the count, and a login whose backup eligibility differs is refused.
    auto rec = Register(c, [&](softauthn::RegistrationOptions& o) {
      o.sign_count = sign_count;
      o.flags.be = be;
    });
    ASSERT_THAT(rec, IsOk());
    user_.credentials.push_back(*rec);
  }

  // Empty until the constructor body has created the service.
  std::optional<Service> service_;
  // Stands in for the account store. Tests edit its records directly to set up a stored state.
  WebAuthnUser user_;
};

TEST_F(CeremonyTest, EveryOfferedAlgorithmRegistersAndLogsIn) {
  for (std::int64_t alg : softauthn::kAllAlgorithms) {
    SCOPED_TRACE(alg);
    auto c = softauthn::Credential::Make(alg);
    // Self attestation is signed with the credential's own key, so registration already exercises
    // signature checking for the algorithm, before the login does so again.
    auto rec = Register(c, [](softauthn::RegistrationOptions& o) {
      o.format = "packed-self";
      o.transports = {"usb", "nfc"};
      o.attachment = "cross-platform";
    });
    ASSERT_THAT(rec, IsOk());
    EXPECT_EQ(rec->id, c.id());
    EXPECT_EQ(rec->public_key, c.cose_public_key());
    EXPECT_EQ(rec->attestation_format, "packed");
    EXPECT_EQ(rec->attestation_type, "basic_surrogate");
    EXPECT_EQ(rec->attestation.public_key_algorithm, alg);
    EXPECT_EQ(rec->transports, (std::vector<std::string>{"usb", "nfc"}));
    EXPECT_EQ(rec->attachment, "cross-platform");
    // Assigned rather than appended, so that each round's login offers only the credential of the
    // algorithm under test.
    user_.credentials = {*rec};
    // The record was registered with count 0, so 5 is an advance: it is taken over and raises no
    // clone warning.
    auto login = Login(c, [](softauthn::AssertionOptions& o) { o.sign_count = 5; });
    ASSERT_THAT(login, IsOk());
    EXPECT_EQ(login->sign_count, 5u);
    EXPECT_FALSE(login->clone_warning);
  }
}

TEST_F(CeremonyTest, AttestationFormats) {
  auto c = softauthn::Credential::Make(softauthn::kES256);
  struct Case {
    std::string format;
    std::string type;
  };
  // One key serves all three formats, since Register leaves user_ unchanged. Both formats that
  // carry a certificate from the test CA are reported as "basic_full"; "none" keeps its own name.
  for (const Case& k :
       {Case{"none", "none"}, Case{"packed-x5c", "basic_full"}, Case{"fido-u2f", "basic_full"}}) {
    auto rec = Register(c, [&](softauthn::RegistrationOptions& o) { o.format = k.format; });
    ASSERT_THAT(rec, IsOk()) << k.format;
    EXPECT_EQ(rec->attestation_type, k.type) << k.format;
  }
  // A packed certificate without the required OU fails its format's check.
  auto bad = Register(c, [](softauthn::RegistrationOptions& o) {
    o.format = "packed-x5c";
    // The other certificate options keep defaults that meet the packed format's requirements, so
    // the organizational unit is the only thing wrong.
    o.cert.org_unit = "Marketing";
  });
  EXPECT_FALSE(bad.has_value());
}

TEST_F(CeremonyTest, RecordCarriesFlagsCountAndAttestationData) {
  auto c = softauthn::Credential::Make(softauthn::kES256);
  auto rec = Register(c, [](softauthn::RegistrationOptions& o) {
    // Backup state is only accepted together with backup eligibility, hence both are set. Leaving
    // out user verification passes because the ceremony merely prefers it.
    o.flags = {.up = true, .uv = false, .be = true, .bs = true, .at_in_assertion = false};
    o.sign_count = 9;
    // Not the all-zero default, so a record that failed to copy the AAGUID would show.
    o.aaguid = std::string(16, '\x5a');
  });
  ASSERT_THAT(rec, IsOk());
  EXPECT_TRUE(rec->flags.user_present);
  EXPECT_FALSE(rec->flags.user_verified);
  EXPECT_TRUE(rec->flags.backup_eligible);
  EXPECT_TRUE(rec->flags.backup_state);
  EXPECT_EQ(rec->sign_count, 9u);
  EXPECT_EQ(rec->aaguid, std::string(16, '\x5a'));
  // The length of a SHA-256 digest.
  EXPECT_EQ(rec->attestation.client_data_hash.size(), 32u);
  EXPECT_FALSE(rec->attestation.client_data_json.empty());
  EXPECT_FALSE(rec->attestation.authenticator_data.empty());
  EXPECT_FALSE(rec->attestation.object.empty());
}

TEST_F(CeremonyTest, TamperedRegistrationsFail) {
  auto c = softauthn::Credential::Make(softauthn::kES256);
  using Opt = softauthn::RegistrationOptions;
  // One way to spoil a registration. An empty hook means that side is left alone, and reason makes
  // sure the intended check refused it rather than some other one.
  struct Case {
    const char* what;
    std::function<void(Opt&)> tweak;
    std::function<void(CeremonyState&)> tweak_state;
    const char* reason;  // part of the error text
  };
  // Most rows change the authenticator's answer. Two change the state instead: narrowing the
  // offered algorithms to -8 makes the ES256 answer (-7) one that was not offered, and replacing
  // the user id makes the ceremony someone else's. The two origin rows differ from the allowed
  // origin only in port or only in scheme.
  const Case cases[] = {
      {"challenge", [](Opt& o) { o.challenge_b64url = "b3RoZXI"; }, {}, "challenge does not match"},
      {"origin", [](Opt& o) { o.origin = "http://localhost:8081"; }, {}, "is not allowed"},
      {"origin scheme", [](Opt& o) { o.origin = "https://localhost:8080"; }, {}, "is not allowed"},
      {"type", [](Opt& o) { o.type = "webauthn.get"; }, {}, "type \"webauthn.get\""},
      {"rp id hash",
       [](Opt& o) { o.rp_id_hash_override = std::string(32, '\x01'); },
       {},
       "RP ID hash"},
      {"user presence", [](Opt& o) { o.flags.up = false; }, {}, "user presence"},
      {"no attested credential",
       [](Opt& o) { o.attested_credential_data = false; },
       {},
       "attested credential"},
      {"backup state without eligibility",
       [](Opt& o) {
         // Already the default, but spelled out because the case depends on the combination.
         o.flags.be = false;
         o.flags.bs = true;
       },
       {},
       "backup state set without backup eligibility"},
      {"cross-origin", [](Opt& o) { o.cross_origin = true; }, {}, "cross-origin"},
      {"top origin", [](Opt& o) { o.top_origin = kOrigin; }, {}, "top origin"},
      {"algorithm not offered",
       {},
       [](CeremonyState& s) { s.cred_params = {{.type = "public-key", .alg = -8}}; },
       "was not offered"},
      {"state of another user",
       {},
       [](CeremonyState& s) { s.user_id = std::string(32, 'x'); },
       "another user"},
      {"token binding status",
       [](Opt& o) {
         // CHALLENGE is a placeholder: the real challenge exists only once Register has begun the
         // ceremony, long after this table is built. The loop below fills it in.
         o.client_data_json_override = std::string(R"({"type":"webauthn.create","challenge":")") +
                                       "CHALLENGE" + R"(","origin":")" + kOrigin +
                                       R"(","tokenBinding":{"status":"unknown"}})";
       },
       {},
       "token binding"},
  };
  for (const Case& k : cases) {
    auto rec = Register(
        c,
        [&](Opt& o) {
          // Calling an empty std::function throws std::bad_function_call, and the rows that only
          // change the state have no tweak.
          if (k.tweak) k.tweak(o);
          std::string& cd = o.client_data_json_override;
          // In the other rows the override is empty, so nothing is found and the authenticator
          // builds the client data itself. The 9 below is the length of "CHALLENGE".
          if (auto at = cd.find("CHALLENGE"); at != std::string::npos) {
            cd.replace(at, 9, o.challenge_b64url);
          }
        },
        k.tweak_state);
    ASSERT_FALSE(rec.has_value()) << k.what;
    EXPECT_NE(rec.error().text().find(k.reason), std::string::npos)
        << k.what << ": failed for another reason: " << rec.error().text();
  }
  // The same hand-written client data with an accepted token binding status passes.
  auto ok = Register(c, [](Opt& o) {
    // Shows that the hand-written form itself is acceptable, so the token binding row above fails
    // because of its status and not because of a flaw in the JSON. No placeholder is needed here,
    // as the tweak can read the challenge directly.
    o.client_data_json_override = std::string(R"({"type":"webauthn.create","challenge":")") +
                                  o.challenge_b64url + R"(","origin":")" + kOrigin +
                                  R"(","tokenBinding":{"status":"not-supported"}})";
  });
  EXPECT_THAT(ok, IsOk());
}

TEST_F(CeremonyTest, TamperedAssertionsFail) {
  auto c = softauthn::Credential::Make(softauthn::kES256);
  auto other = softauthn::Credential::Make(softauthn::kES256);
  // Presents c's id but signs with an Ed25519 key. The id leads to c's stored ES256 key, so the
  // refusal has to come from the signature check. This credential is never enrolled.
  auto eddsa_same_id = softauthn::Credential::Make(softauthn::kEdDSA).WithId(c.id());
  // Both are registered without backup eligibility, which the backup rows below rely on. With two
  // records, a login also allows two ids until a row narrows the list.
  Enrol(c);
  Enrol(other);
  using Opt = softauthn::AssertionOptions;
  struct Case {
    const char* what;
    // The credential that answers the login, which need not be one the user has enrolled.
    softauthn::Credential signer;
    std::function<void(Opt&)> tweak;
    std::function<void(CeremonyState&)> tweak_state;
    const char* reason;  // part of the error text
  };
  // Two rows touch the allowed list in opposite ways. Narrowing it to c's id makes an answer from
  // other, though enrolled, not allowed. Adding "foreign" leaves c allowed, yet the login fails
  // because the list now names a credential the user does not have. The backup rows separate a
  // changed eligibility flag from a backup state that comes without eligibility.
  const Case cases[] = {
      {"challenge",
       c,
       [](Opt& o) { o.challenge_b64url = "b3RoZXI"; },
       {},
       "challenge does not match"},
      {"origin", c, [](Opt& o) { o.origin = "http://evil.example:8080"; }, {}, "is not allowed"},
      {"type", c, [](Opt& o) { o.type = "webauthn.create"; }, {}, "type \"webauthn.create\""},
      {"rp id hash",
       c,
       [](Opt& o) { o.rp_id_hash_override = std::string(32, '\x01'); },
       {},
       "RP ID hash"},
      {"user presence", c, [](Opt& o) { o.flags.up = false; }, {}, "user presence"},
      {"signature bit flip", c, [](Opt& o) { o.flip_signature_bit = true; }, {}, "signature"},
      {"key of another algorithm", eddsa_same_id, {}, {}, "signature"},
      {"unknown credential", c.WithId("unknown-credential-id"), {}, {}, "unknown credential"},
      {"credential not allowed",
       other,
       {},
       [&](CeremonyState& s) { s.allowed_credentials = {c.id()}; },
       "not allowed"},
      {"allowed credential of someone else",
       c,
       {},
       [&](CeremonyState& s) { s.allowed_credentials.push_back("foreign"); },
       "does not belong"},
      {"user handle",
       c,
       [](Opt& o) { o.user_handle = std::string(32, '\x08'); },
       {},
       "user handle"},
      {"state of another user",
       c,
       {},
       [](CeremonyState& s) { s.user_id = std::string(32, 'x'); },
       "another user"},
      {"backup eligibility changed",
       c,
       [](Opt& o) { o.flags.be = true; },
       {},
       "backup eligibility differs"},
      {"backup state without eligibility",
       c,
       [](Opt& o) { o.flags.bs = true; },
       {},
       "backup state set without"},
      {"cross-origin", c, [](Opt& o) { o.cross_origin = true; }, {}, "cross-origin"},
      {"top origin", c, [](Opt& o) { o.top_origin = kOrigin; }, {}, "top origin"},
  };
  for (const Case& k : cases) {
    // Each row begins its own login with a new challenge, so an earlier refusal cannot influence a
    // later row.
    auto rec = Login(k.signer, k.tweak, k.tweak_state);
    ASSERT_FALSE(rec.has_value()) << k.what;
    EXPECT_NE(rec.error().text().find(k.reason), std::string::npos)
        << k.what << ": failed for another reason: " << rec.error().text();
  }
  // Untampered, with or without a user handle, and without user verification.
  EXPECT_THAT(Login(c), IsOk());
  EXPECT_THAT(Login(other,
                    [](Opt& o) {
                      // Login has already filled in the handle, so it has to be cleared for
                      // "userHandle" to be left out.
                      o.user_handle.clear();
                      o.flags.uv = false;
                    }),
              IsOk());
}

// User verification as the ceremony asked for it: with "required" a response
// without the UV flag fails; otherwise presence is enough. The state carries
// the setting, so a ceremony keeps the rule it began under.
TEST_F(CeremonyTest, UserVerificationAsAsked) {
  softauthn::Credential c = softauthn::Credential::Make(softauthn::kES256);
  Enrol(c);
  struct Case {
    std::string asked;
    bool uv;
    bool ok;
  } cases[] = {
      {"required", false, false},   {"required", true, true}, {"preferred", false, true},
      {"discouraged", false, true}, {"", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.asked + (k.uv ? " with uv" : " without uv"));
    // Changes the state rather than the service's configuration, because the finish step takes the
    // rule from the state. The same hook serves both kinds of ceremony.
    auto set = [&](CeremonyState& st) { st.user_verification = k.asked; };
    auto login = Login(
        c, [&](softauthn::AssertionOptions& o) { o.flags.uv = k.uv; }, set);
    // Registers c again although it is already enrolled; this works because existing credentials
    // are not excluded.
    auto reg = Register(
        c, [&](softauthn::RegistrationOptions& o) { o.flags.uv = k.uv; }, set);
    EXPECT_EQ(login.has_value(), k.ok) << (login ? "" : login.error().text());
    EXPECT_EQ(reg.has_value(), k.ok) << (reg ? "" : reg.error().text());
    if (!k.ok) {
      EXPECT_NE(login.error().text().find("user verification required"), std::string::npos);
    }
  }
}

TEST_F(CeremonyTest, OriginVariantsAccepted) {
  auto c = softauthn::Credential::Make(softauthn::kES256);
  Enrol(c);
  // Scheme and host are compared without regard to case. A different scheme or port is still
  // refused, as the rows of the tampering tests show.
  for (const char* origin : {"HTTP://LOCALHOST:8080", "http://LocalHost:8080"}) {
    auto rec = Login(c, [&](softauthn::AssertionOptions& o) { o.origin = origin; });
    EXPECT_THAT(rec, IsOk()) << origin;
  }
}

TEST_F(CeremonyTest, CounterRule) {
  auto c = softauthn::Credential::Make(softauthn::kES256);
  Enrol(c, 10);
  struct Case {
    // Here want is the count in the record that a login returns.
    std::uint32_t stored, received, want;
    bool clone_warning;
  };
  // A count that does not rise raises the warning unless both sides are 0, and the stored value is
  // kept: 10 then 3 stays 10, and 5 then 0 stays 5. With 0 on both sides the authenticator may
  // simply not count, so there is no warning. A warning does not fail the login; it is only
  // reported in the record.
  for (const Case& k : {Case{10, 11, 11, false}, Case{10, 10, 10, true}, Case{10, 3, 10, true},
                        Case{0, 0, 0, false}, Case{0, 4, 4, false}, Case{5, 0, 5, true}}) {
    // Overwrites the count from enrolment, so each row starts from its own stored value and not
    // from the row before it.
    user_.credentials[0].sign_count = k.stored;
    auto rec = Login(c, [&](softauthn::AssertionOptions& o) { o.sign_count = k.received; });
    ASSERT_THAT(rec, IsOk()) << k.stored << "->" << k.received;
    EXPECT_EQ(rec->sign_count, k.want) << k.stored << "->" << k.received;
    EXPECT_EQ(rec->clone_warning, k.clone_warning) << k.stored << "->" << k.received;
  }
}

TEST_F(CeremonyTest, LoginUpdatesFlags) {
  auto c = softauthn::Credential::Make(softauthn::kES256);
  // Eligibility must be set at enrolment: the login below sends it, and a value differing from the
  // record would be refused.
  Enrol(c, 0, /*be=*/true);
  auto rec = Login(c, [](softauthn::AssertionOptions& o) {
    // Enrolment used uv = true and bs = false. The login reverses both, so the checks below can
    // only pass if the returned record takes its flags from the assertion.
    o.flags = {.up = true, .uv = false, .be = true, .bs = true, .at_in_assertion = false};
  });
  ASSERT_THAT(rec, IsOk());
  EXPECT_FALSE(rec->flags.user_verified);
  EXPECT_TRUE(rec->flags.backup_state);
  EXPECT_EQ(rec->id, c.id());
}

}  // namespace
}  // namespace authn
