// Runs the recorded registration vectors through attestation object parsing
// and statement verification.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>

#include "authn/attest/attest.hpp"
#include "authn/cose/cose.hpp"
#include "support/matchers.hpp"
#include "support/testenv.hpp"
#include "util/encoding.hpp"

namespace {

using testsupport::IsOk;

namespace fs = std::filesystem;
using authn::attest::ParseAttestationObject;
using authn::attest::VerifyStatement;

fs::path VectorDir() { return testenv::WebAuthnVectors(); }

// "2014-08-02T00:00:00Z" or "2025-06-09T20:40:42.989Z".
util::Time ParseUTC(const std::string& text) {
  // Zeroed because get_time sets only the fields named in its format.
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  EXPECT_FALSE(in.fail()) << text;
  long millis = 0;
  if (in.peek() == '.') {
    in.get();
    std::string digits;
    while (std::isdigit(in.peek())) digits += static_cast<char>(in.get());
    // Pads or cuts the fraction to three digits: .5 becomes 500 ms and .98912 becomes 989 ms.
    digits.resize(3, '0');
    millis = std::stol(digits);
  }
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return util::Time(std::chrono::seconds(timegm(&tm))) + std::chrono::milliseconds(millis);
}

// Fail vectors whose reason lies in the attestation object or its statement,
// which this layer must refuse; the others fail on client data, RP ID or
// algorithm policy, which the ceremony checks.
const std::set<std::string> kRefusedHere = {
    "go_android_safetynet_webauthn_io.json",
    "py_webauthn_fail_empty_attestation_object.json",
    "py_webauthn_fail_unsupported_fmt.json",
    "py_webauthn_none_ml_dsa_44.json",
    "py_webauthn_none_ml_dsa_87.json",
    "rs_fail_apple_invalid_nonce.json",
    "rs_fail_solokey_v2_eddsa_invalid_cose_key.json",
    "w3c_fail_android_key_es256.json",
    "swa_fail_android_safetynet_cts_profile_mismatch.json",
    "swa_fail_packed_x5c_aaguid_ext_mismatch.json",
};

// The caller does not use this for packed, which may be self attestation as well as basic, so the
// format alone does not settle the type.
std::string ExpectedType(const std::string& fmt) {
  if (fmt == "none") return "none";
  if (fmt == "tpm") return "attca";
  if (fmt == "apple") return "anonca";
  return "basic_full";
}

TEST(AttestationVectors, Registration) {
  if (VectorDir().empty()) GTEST_SKIP() << "TARNHOLD_WEBAUTHN_VECTORS is not set";
  const fs::path dir = VectorDir() / "registration";
  // Only an unset directory skips the test. A path that is set but wrong, or a folder without
  // vectors, fails, so it cannot pass without checking anything.
  ASSERT_TRUE(fs::is_directory(dir)) << "no vectors at " << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting keeps the printed list the same from run to run.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    std::ifstream f(file);
    std::stringstream buf;
    buf << f.rdbuf();
    const boost::json::object v = boost::json::parse(buf.str()).as_object();
    const bool want_ok = v.at("expect_ours").as_string() == "ok";
    const auto& response = v.at("response").as_object().at("response").as_object();
    const auto att_text = response.at("attestationObject").as_string();
    const auto cd_text = response.at("clientDataJSON").as_string();
    const auto att = util::Base64AnyDecode(std::string_view(att_text.data(), att_text.size()));
    const auto client_data =
        util::Base64AnyDecode(std::string_view(cd_text.data(), cd_text.size()));
    // Client data must decode because its hash goes into the statement check. The attestation
    // object need not: a failed decode is passed on as empty input, which the parser then has to
    // refuse.
    ASSERT_THAT(client_data, IsOk());
    util::Time now = std::chrono::system_clock::now();
    // A string here replaces the current time, so recorded certificates can be judged at a date
    // when they were valid. at() throws if the key is absent, so each vector needs it, even if
    // null.
    if (v.at("needs_time").is_string()) now = ParseUTC(std::string(v.at("needs_time").as_string()));

    // Holds either this word or the error text, so one string serves both the verdict and the
    // printed line.
    std::string outcome = "accepted";
    std::string type;
    auto obj = ParseAttestationObject(att.value_or(""));
    if (!obj) {
      outcome = obj.error().text();
    } else {
      auto st = VerifyStatement(*obj, authn::cose::SHA256(*client_data), now);
      if (!st) {
        outcome = st.error().text();
      } else {
        type = st->type;
      }
    }
    const bool accepted = outcome == "accepted";
    std::cout << (want_ok ? "ok   " : "fail ") << name << ": " << outcome
              << (type.empty() ? "" : " (" + type + ")") << "\n";
    // Vectors marked ok must be accepted and those in kRefusedHere refused. The remaining fail
    // vectors are printed but not asserted, since this layer may accept them.
    if (want_ok) {
      EXPECT_TRUE(accepted) << outcome;
      if (accepted && obj->fmt != "packed") {
        EXPECT_EQ(type, ExpectedType(obj->fmt));
      }
    } else if (kRefusedHere.contains(name)) {
      EXPECT_FALSE(accepted) << v.at("why_ours").as_string();
    }
  }
}

}  // namespace
