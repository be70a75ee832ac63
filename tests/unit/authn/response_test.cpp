// Parsing of the browser's PublicKeyCredential JSON: what is accepted as a
// well-formed response and what is refused before any verification.
#include "authn/response.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "support/softauthn.hpp"

namespace authn {
namespace {

namespace bj = boost::json;

// Parses, edits and serializes again, so the result is always well-formed JSON and the input must
// be too, as bj::parse throws otherwise. Cases that need broken JSON, raw bytes or extreme nesting
// are therefore built by string operations instead.
std::string Edit(const std::string& json, const std::function<void(bj::object&)>& edit) {
  bj::value v = bj::parse(json);
  edit(v.as_object());
  return bj::serialize(v);
}

// Builds one registration and one assertion response for the same fresh credential. gtest
// constructs the fixture anew for each test, so edits cannot leak between tests. Both strings are
// valid as they stand, and each test derives its variants from them.
class ResponseParseTest : public testing::Test {
 protected:
  ResponseParseTest() : cred_(softauthn::Credential::Make(softauthn::kES256)) {
    softauthn::RegistrationOptions ro;
    ro.challenge_b64url = "Y2hhbGxlbmdl";
    registration_ = softauthn::RegistrationResponseJSON(cred_, ro);
    softauthn::AssertionOptions ao;
    ao.challenge_b64url = "Y2hhbGxlbmdl";
    ao.user_handle = "handle";
    assertion_ = softauthn::AssertionResponseJSON(cred_, ao);
  }

  // Declared first because the constructor body needs the finished credential to produce both
  // responses.
  softauthn::Credential cred_;
  std::string registration_;
  std::string assertion_;
};

TEST_F(ResponseParseTest, WellFormedResponsesParse) {
  auto reg = ParseRegistrationResponse(registration_);
  ASSERT_TRUE(reg.has_value()) << reg.error().text();
  EXPECT_EQ(reg->raw_id, cred_.id());
  EXPECT_EQ(reg->type, "public-key");
  EXPECT_EQ(reg->client_data.type, "webauthn.create");
  // The challenge comes back as the base64url text that was put in, not as decoded bytes.
  EXPECT_EQ(reg->client_data.challenge, "Y2hhbGxlbmdl");
  EXPECT_EQ(reg->transports, std::vector<std::string>{"internal"});
  EXPECT_EQ(reg->authenticator_attachment, "platform");
  // Registration must carry attested credential data; the refusal table below covers a response
  // without it.
  ASSERT_TRUE(reg->attestation.auth_data.attested.has_value());

  auto as = ParseAssertionResponse(assertion_);
  ASSERT_TRUE(as.has_value()) << as.error().text();
  EXPECT_EQ(as->raw_id, cred_.id());
  EXPECT_EQ(as->user_handle, "handle");
  EXPECT_EQ(as->client_data.type, "webauthn.get");
  EXPECT_FALSE(as->signature.empty());
}

TEST_F(ResponseParseTest, TolerancesOfTheJSONForm) {
  // Fills a base64url value up to a multiple of four characters, so 22 characters gain two signs
  // and 24 gain none. A member whose length already divides by four stays unchanged.
  auto pad = [](bj::value& v) {
    std::string s(v.as_string());
    while (s.size() % 4 != 0) s += '=';
    v = s.c_str();
  };
  const std::pair<const char*, std::string> accepted[] = {
      {"trailing white space", registration_ + " \r\n\t"},
      {"padded binary members", Edit(registration_,
                                     [&](bj::object& o) {
                                       // Padding is tolerated in rawId and the response members
                                       // but not in id, which the refusal table checks with a
                                       // single added sign.
                                       pad(o["rawId"]);
                                       pad(o["response"].as_object()["clientDataJSON"]);
                                       pad(o["response"].as_object()["attestationObject"]);
                                     })},
      {"member names in another case", Edit(registration_,
                                            [](bj::object& o) {
                                              o["RAWID"] = o["rawId"];
                                              // The usual spelling has to go, or the parser could
                                              // find it and the case would show nothing about
                                              // other spellings.
                                              o.erase("rawId");
                                              o["Response"] = o["response"];
                                              o.erase("response");
                                            })},
      {"unknown members and null optionals", Edit(registration_,
                                                  [](bj::object& o) {
                                                    o["extra"] = bj::array{1, 2};
                                                    // A null here has to count the same as an absent
                                                    // optional member, not as a value of the wrong type.
                                                    o["authenticatorAttachment"] = nullptr;
                                                    o["clientExtensionResults"] = nullptr;
                                                    o["response"].as_object()["transports"] =
                                                        nullptr;
                                                  })},
      {"moderately nested extension results",
       Edit(registration_,
            [](bj::object& o) {
              // Sixty arrays around an empty object, inside x, inside the extension results,
              // inside the root: 63 levels in all. Edit only serializes this value, so the parser
              // under test is the first to read that depth.
              bj::value deep = bj::object();
              for (int i = 0; i < 60; ++i) deep = bj::array{deep};
              o["clientExtensionResults"] = bj::object{{"x", deep}};
            })},
  };
  for (const auto& [what, json] : accepted) {
    auto r = ParseRegistrationResponse(json);
    EXPECT_TRUE(r.has_value()) << what << ": " << r.error().text();
    // EXPECT_TRUE lets the test go on after a failure, so the result is checked again before it is
    // dereferenced.
    if (r) {
      EXPECT_EQ(r->raw_id, cred_.id()) << what;
    }
  }
}

TEST_F(ResponseParseTest, MalformedRegistrationsAreRefused) {
  auto resp = [](bj::object& o) -> bj::object& { return o["response"].as_object(); };
  softauthn::RegistrationOptions no_at;
  no_at.challenge_b64url = "Y2hhbGxlbmdl";
  // Yields a response that is complete except for the attested credential data, so the refusal
  // comes from that absence and not from bad JSON or CBOR.
  no_at.attested_credential_data = false;
  // An unknown member nested deeper than the parser allows; nothing else is wrong.
  std::string deep = R"({"deep":)" + std::string(20000, '[') + std::string(20000, ']') + "," +
                     registration_.substr(1);
  // Apart from the few inputs that are not a response at all, each entry makes one change to
  // registration_, which parses unchanged. The deep entry is joined as text: its 20000 brackets go
  // in as a first member, and substr(1) drops the opening brace that the new prefix replaces. The
  // "a+b/" id uses the two characters in which plain base64 differs from base64url.
  const std::pair<const char*, std::string> refused[] = {
      {"empty", ""},
      {"not JSON", "public-key"},
      {"an array", "[" + registration_ + "]"},
      {"null", "null"},
      {"trailing data", registration_ + " {}"},
      {"cut short", registration_.substr(0, registration_.size() - 1)},
      {"id missing", Edit(registration_, [](bj::object& o) { o.erase("id"); })},
      {"id empty", Edit(registration_, [](bj::object& o) { o["id"] = ""; })},
      {"id padded", Edit(registration_,
                         [](bj::object& o) { o["id"] = std::string(o["id"].as_string()) + "="; })},
      {"id not base64url", Edit(registration_, [](bj::object& o) { o["id"] = "a+b/"; })},
      {"id a number", Edit(registration_, [](bj::object& o) { o["id"] = 5; })},
      {"rawId not base64url", Edit(registration_, [](bj::object& o) { o["rawId"] = "***"; })},
      {"type missing", Edit(registration_, [](bj::object& o) { o.erase("type"); })},
      {"type wrong", Edit(registration_, [](bj::object& o) { o["type"] = "password"; })},
      {"response missing", Edit(registration_, [](bj::object& o) { o.erase("response"); })},
      {"response a string", Edit(registration_, [](bj::object& o) { o["response"] = "x"; })},
      {"client data not JSON",
       Edit(registration_, [&](bj::object& o) { resp(o)["clientDataJSON"] = "bm90IGpzb24"; })},
      {"client data with a mistyped member",
       Edit(registration_,
            [&](bj::object& o) {
              // {"type":"webauthn.create","crossOrigin":"no"}
              resp(o)["clientDataJSON"] =
                  "eyJ0eXBlIjoid2ViYXV0aG4uY3JlYXRlIiwiY3Jvc3NPcmlnaW4iOiJubyJ9";
            })},
      {"attestation object missing",
       Edit(registration_, [&](bj::object& o) { resp(o).erase("attestationObject"); })},
      {"attestation object not CBOR",
       Edit(registration_, [&](bj::object& o) { resp(o)["attestationObject"] = "_____w"; })},
      {"transports not a list",
       Edit(registration_, [&](bj::object& o) { resp(o)["transports"] = "usb"; })},
      {"extension results not an object",
       Edit(registration_, [](bj::object& o) { o["clientExtensionResults"] = 1; })},
      {"no attested credential data", softauthn::RegistrationResponseJSON(cred_, no_at)},
      {"nested too deeply", deep},
  };
  for (const auto& [what, json] : refused) {
    // Only the refusal is checked, not the message, so an entry must stay valid in every other
    // respect or it could be refused for another reason.
    EXPECT_FALSE(ParseRegistrationResponse(json).has_value()) << what;
  }
}

TEST_F(ResponseParseTest, MalformedAssertionsAreRefused) {
  auto resp = [](bj::object& o) -> bj::object& { return o["response"].as_object(); };
  // Here too each entry departs from a response that parses. "AAAA" is correct base64url but gives
  // only three bytes, far below the 37 that authenticator data takes at least: a 32-byte hash, one
  // flags byte and a 4-byte counter.
  const std::pair<const char*, std::string> refused[] = {
      {"authenticator data missing",
       Edit(assertion_, [&](bj::object& o) { resp(o).erase("authenticatorData"); })},
      {"authenticator data too short",
       Edit(assertion_, [&](bj::object& o) { resp(o)["authenticatorData"] = "AAAA"; })},
      {"signature not base64url",
       Edit(assertion_, [&](bj::object& o) { resp(o)["signature"] = "!!"; })},
      {"user handle a number", Edit(assertion_, [&](bj::object& o) { resp(o)["userHandle"] = 1; })},
      {"client data missing",
       Edit(assertion_, [&](bj::object& o) { resp(o).erase("clientDataJSON"); })},
      {"trailing data", assertion_ + "x"},
  };
  for (const auto& [what, json] : refused) {
    EXPECT_FALSE(ParseAssertionResponse(json).has_value()) << what;
  }
}

TEST_F(ResponseParseTest, InvalidUTF8InTextBecomesReplacementCharacter) {
  // Neither base64url nor the JSON member names contain an at sign, so "@@" marks a spot that find
  // cannot confuse with another. The bad byte goes in after Edit, because bj::parse would reject
  // it.
  std::string json = Edit(assertion_, [](bj::object& o) { o["authenticatorAttachment"] = "@@"; });
  json.replace(json.find("@@"), 2, "x\xff");
  auto r = ParseAssertionResponse(json);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // One invalid byte turns into one U+FFFD, which is EF BF BD in UTF-8, and the valid x before it
  // is kept.
  EXPECT_EQ(r->authenticator_attachment, "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace authn
