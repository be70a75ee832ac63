// Runs the recorded registration and login responses of real authenticators
// through the response parsers and the finish steps, and compares the outcome
// with the verdict each vector records for this relying party.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "authn/service.hpp"
#include "support/matchers.hpp"
#include "support/testenv.hpp"
#include "util/encoding.hpp"

namespace authn {
namespace {

using testsupport::IsOk;

namespace fs = std::filesystem;
namespace bj = boost::json;

// An empty path means that no vectors are configured, and the last test skips on it.
fs::path VectorsDir() { return testenv::WebAuthnVectors(); }

// Runs while gtest registers the parameterized tests, before any test body. The error_code
// overload turns a folder that cannot be opened into an empty list rather than an exception at
// that point.
std::vector<std::string> Files(const char* kind) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(VectorsDir() / kind, ec)) {
    if (e.path().extension() == ".json") out.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorting keeps the test order the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// An unreadable file gives empty text, on which bj::parse throws, so the vector's test fails
// instead of passing unnoticed.
bj::object Load(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return bj::parse(ss.str()).as_object();
}

// A missing member and one that is not a string both read as empty, so a misspelt name in a vector
// raises no error here.
std::string Str(const bj::object& o, const char* name) {
  const bj::value* v = o.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Text that does not decode also gives an empty string, the same as a missing member.
std::string B64(const bj::object& o, const char* name) {
  auto b = util::Base64URLDecode(Str(o, name));
  return b ? *b : std::string();
}

// "2021-07-30T12:40:14.568Z": the fraction matters (SafetyNet timestamps are
// checked to the millisecond).
util::Time ParseTime(const std::string& rfc3339) {
  std::tm tm{};
  std::istringstream in(rfc3339);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  std::chrono::nanoseconds frac{0};
  // Each digit adds its share in nanoseconds: .568 gives 500000000 + 60000000 + 8000000. After
  // nine digits scale is 0 and further digits add nothing. The loop stops at the Z.
  if (in.peek() == '.') {
    in.get();
    std::int64_t scale = 100000000;
    while (std::isdigit(in.peek())) {
      frac += std::chrono::nanoseconds((in.get() - '0') * scale);
      scale /= 10;
    }
  }
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return util::Time(std::chrono::seconds(timegm(&tm))) + frac;
}

Service Relying(const bj::object& v, util::Time now) {
  Sources src;
  // The service sees one fixed instant for the whole test, so certificate and timestamp checks
  // cannot change midway.
  src.now = [now] { return now; };
  auto s = Service::New(
      {.rp_id = Str(v, "rp_id"), .rp_display_name = "Vectors", .rp_origins = {Str(v, "origin")}},
      src);
  EXPECT_THAT(s, IsOk());
  return std::move(*s);
}

// Vectors recorded without a user handle get a fixed 32-byte one.
std::string Handle(const bj::object& v) {
  std::string h = B64(v, "user_handle_b64url");
  return h.empty() ? std::string(32, '\x42') : h;
}

class RegistrationVector : public testing::TestWithParam<std::string> {};
class AuthenticationVector : public testing::TestWithParam<std::string> {};

TEST_P(RegistrationVector, MatchesVerdict) {
  bj::object v = Load(VectorsDir() / "registration" / GetParam());
  // Any verdict other than "ok", a missing one included, means that refusal is expected.
  bool want_ok = Str(v, "expect_ours") == "ok";
  std::string needs = Str(v, "needs_time");
  // Attestations whose validity depends on the date carry needs_time and are checked at that
  // moment; the others run at the current time.
  Service svc = Relying(v, needs.empty() ? util::Time(util::Clock::now()) : ParseTime(needs));
  WebAuthnUser user{
      .account = {.id = 1, .email = "v@example.com", .username = "v", .webauthn_handle = Handle(v)},
      .credentials = {}};
  CeremonyState state{.challenge = Str(v, "challenge_b64url"),
                      .rp_id = Str(v, "rp_id"),
                      .user_id = user.WebAuthnID(),
                      .allowed_credentials = {},
                      .expires = std::string(kZeroTime),
                      .user_verification = {},
                      .cred_params = OfferedCredentialParameters(),
                      .mediation = {}};
  std::string why;
  auto parsed = ParseRegistrationResponse(bj::serialize(v.at("response")));
  // Starts as a failure, so a response that the parser refuses counts as refused just like one
  // that FinishRegistration refuses.
  util::Result<user::Credential> cred = util::Fail("not parsed");
  if (parsed) {
    cred = svc.FinishRegistration(user, state, *parsed);
    if (!cred) why = cred.error().text();
  } else {
    why = parsed.error().text();
  }
  EXPECT_EQ(cred.has_value(), want_ok) << "expect_ours " << Str(v, "expect_ours") << ": "
                                       << Str(v, "why_ours") << "\n  our error: " << why;
  if (cred && want_ok) {
    EXPECT_EQ(cred->attestation_format, Str(v, "format"));
    EXPECT_EQ(cred->attestation.public_key_algorithm, v.at("alg").as_int64());
  }
}

TEST_P(AuthenticationVector, MatchesVerdict) {
  bj::object v = Load(VectorsDir() / "authentication" / GetParam());
  bool want_ok = Str(v, "expect_ours") == "ok";
  Service svc = Relying(v, util::Time(util::Clock::now()));
  const bj::object& response = v.at("response").as_object();
  std::string auth_data = B64(response.at("response").as_object(), "authenticatorData");
  // The flags byte follows the 32-byte RP ID hash. Shorter data gives 0 here and is left for the
  // parser to judge.
  std::uint8_t flags = auth_data.size() > 32 ? static_cast<std::uint8_t>(auth_data[32]) : 0;

  user::Credential stored;
  stored.id = B64(v, "credential_id_b64url");
  stored.public_key = B64(v, "credential_public_key_b64url");
  stored.sign_count = static_cast<std::uint32_t>(v.at("stored_sign_count").as_int64());
  // The stored backup flags are copied from the response itself, so a difference between stored
  // and received flags cannot decide the verdict. Flags of 0x1d, for example, set both.
  stored.flags.backup_eligible = (flags & 0x08) != 0;
  stored.flags.backup_state = (flags & 0x10) != 0;
  WebAuthnUser user{
      .account = {.id = 1, .email = "v@example.com", .username = "v", .webauthn_handle = Handle(v)},
      .credentials = {stored}};
  CeremonyState state;
  state.challenge = Str(v, "challenge_b64url");
  state.rp_id = Str(v, "rp_id");
  state.user_id = user.WebAuthnID();
  state.allowed_credentials = {stored.id};

  std::string why;
  auto parsed = ParseAssertionResponse(bj::serialize(response));
  util::Result<user::Credential> cred = util::Fail("not parsed");
  if (parsed) {
    cred = svc.FinishLogin(user, state, *parsed);
    if (!cred) why = cred.error().text();
  } else {
    why = parsed.error().text();
  }
  EXPECT_EQ(cred.has_value(), want_ok) << "expect_ours " << Str(v, "expect_ours") << ": "
                                       << Str(v, "why_ours") << "\n  our error: " << why;
  if (cred && want_ok) {
    std::uint32_t received = parsed->authenticator_data.sign_count;
    // Stored 5 and received 7 advances to 7. Stored 5 and received 5 does not: the warning is set
    // and 5 is kept. Zero on both sides is an authenticator without a counter and raises no
    // warning.
    bool advances = stored.sign_count < received || (stored.sign_count == 0 && received == 0);
    EXPECT_EQ(cred->clone_warning, !advances);
    EXPECT_EQ(cred->sign_count, advances ? received : stored.sign_count);
  }
}

std::string TestName(const testing::TestParamInfo<std::string>& info) {
  // Drops the five characters of ".json", which Files guarantees to be there.
  std::string name = info.param.substr(0, info.param.size() - 5);
  for (char& c : name) {
    // gtest allows only letters, digits and underscores here, so a-b.json becomes a_b. Names
    // within a folder must still differ after this, as gtest rejects duplicates.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Recorded, RegistrationVector, testing::ValuesIn(Files("registration")),
                         TestName);
INSTANTIATE_TEST_SUITE_P(Recorded, AuthenticationVector, testing::ValuesIn(Files("authentication")),
                         TestName);
// gtest reports a parameterized suite that yields no tests as a failure. These two lines permit
// it, so a run without vectors can pass.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RegistrationVector);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AuthenticationVector);

// Without the variable (a hand-run ctest) the vectors are skipped; with it set,
// as scripts/test does, a missing or empty folder is a failure.
TEST(VectorsFolder, Present) {
  if (VectorsDir().empty()) GTEST_SKIP() << "TARNHOLD_WEBAUTHN_VECTORS is not set";
  ASSERT_TRUE(fs::is_directory(VectorsDir())) << VectorsDir() << " is not a folder";
  EXPECT_FALSE(Files("registration").empty());
  EXPECT_FALSE(Files("authentication").empty());
}

}  // namespace
}  // namespace authn
