/*
 * Writes the registration and login options as JSON text under a top-level "publicKey" member. The
 * writer is driven in output order, so each Begin call needs its matching End before Take hands
 * over the text. Raw byte fields (user and credential ids) are base64url-encoded here, whereas the
 * challenge is written as it stands because it already arrives encoded.
 */
#include "authn/options.hpp"

#include "util/encoding.hpp"
#include "util/json_writer.hpp"

namespace authn {
namespace {

void WriteDescriptors(util::JSONWriter& w, const std::vector<CredentialDescriptor>& list) {
  w.BeginArray();
  for (const CredentialDescriptor& d : list) {
    w.BeginObject();
    w.Key("type");
    w.String(d.type);
    w.Key("id");
    w.String(util::Base64URLEncode(d.id));
    // The member is left out when no transports are known, so the browser gets no hint rather than
    // an empty list.
    if (!d.transports.empty()) {
      w.Key("transports");
      w.BeginArray();
      for (const std::string& t : d.transports) w.String(t);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

const std::vector<CredentialParameter>& OfferedCredentialParameters() {
  // Built once, on the first call; the returned reference stays valid for the rest of the process.
  static const std::vector<CredentialParameter> params = [] {
    std::vector<CredentialParameter> out;
    // The position in this list is the preference sent to the browser, so reordering it changes
    // which algorithm authenticators pick: -7 (ES256) comes first and -8 (EdDSA) last.
    for (std::int64_t alg : {-7, -35, -36, -257, -258, -259, -37, -38, -39, -8}) {
      out.push_back({.type = "public-key", .alg = alg});
    }
    return out;
  }();
  return params;
}

std::string ToJSON(const CreationOptions& o) {
  util::JSONWriter w;
  w.BeginObject();
  w.Key("publicKey");
  w.BeginObject();
  w.Key("rp");
  w.BeginObject();
  w.Key("name");
  w.String(o.rp_name);
  if (!o.rp_id.empty()) {
    w.Key("id");
    w.String(o.rp_id);
  }
  w.EndObject();
  w.Key("user");
  w.BeginObject();
  w.Key("name");
  w.String(o.user_name);
  w.Key("displayName");
  w.String(o.user_display_name);
  w.Key("id");
  w.String(util::Base64URLEncode(o.user_id));
  w.EndObject();
  w.Key("challenge");
  w.String(o.challenge);
  w.Key("pubKeyCredParams");
  WriteCredentialParameters(w, o.pub_key_cred_params);
  w.Key("timeout");
  w.Int(o.timeout_ms);
  if (!o.exclude_credentials.empty()) {
    w.Key("excludeCredentials");
    WriteDescriptors(w, o.exclude_credentials);
  }
  w.Key("authenticatorSelection");
  w.BeginObject();
  // Any other value, not just "discouraged", writes neither member. The enclosing object is still
  // written, as {} if user_verification is empty too.
  if (o.resident_key == "preferred" || o.resident_key == "required") {
    w.Key("residentKey");
    w.String(o.resident_key);
    if (o.resident_key == "required") {
      w.Key("requireResidentKey");
      w.Bool(true);
    }
  }
  if (!o.user_verification.empty()) {
    w.Key("userVerification");
    w.String(o.user_verification);
  }
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const RequestOptions& o) {
  util::JSONWriter w;
  w.BeginObject();
  w.Key("publicKey");
  w.BeginObject();
  w.Key("challenge");
  w.String(o.challenge);
  w.Key("timeout");
  w.Int(o.timeout_ms);
  if (!o.rp_id.empty()) {
    w.Key("rpId");
    w.String(o.rp_id);
  }
  // Without this member the browser looks for discoverable credentials, which lets a user sign in
  // without being named first.
  if (!o.allow_credentials.empty()) {
    w.Key("allowCredentials");
    WriteDescriptors(w, o.allow_credentials);
  }
  if (!o.user_verification.empty()) {
    w.Key("userVerification");
    w.String(o.user_verification);
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace authn
