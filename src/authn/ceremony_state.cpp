/*
 * Converts the state of a ceremony to JSON text and back. ToJSON and FromObject must agree on
 * member names and on which values are base64, since text from one is meant for the other. Empty
 * optional members are left out when writing, and a missing text member leaves its field untouched
 * when reading, so both mean the same. Parsing checks types and encodings only; whether the state
 * has expired or makes sense is not decided here.
 */
#include "authn/ceremony_state.hpp"

#include <array>
#include <boost/json.hpp>

#include "authn/json_fields.hpp"
#include "util/encoding.hpp"
#include "util/json_writer.hpp"

namespace authn {

void WriteCredentialParameters(util::JSONWriter& w,
                               const std::vector<CredentialParameter>& params) {
  w.BeginArray();
  for (const CredentialParameter& p : params) {
    w.BeginObject();
    w.Key("type");
    w.String(p.type);
    w.Key("alg");
    w.Int(p.alg);
    w.EndObject();
  }
  w.EndArray();
}

std::string ToJSON(const CeremonyState& s) {
  util::JSONWriter w;
  w.BeginObject();
  w.Key("challenge");
  w.String(s.challenge);
  // Empty means unset for the optional members, and they are omitted. challenge, user_id and
  // expires are written even when empty.
  if (!s.rp_id.empty()) {
    w.Key("rpId");
    w.String(s.rp_id);
  }
  w.Key("user_id");
  // User and credential ids are raw bytes that need not be valid UTF-8, so they travel as base64.
  w.String(util::Base64Encode(s.user_id));
  if (!s.allowed_credentials.empty()) {
    w.Key("allowed_credentials");
    w.BeginArray();
    for (const std::string& id : s.allowed_credentials) w.String(util::Base64Encode(id));
    w.EndArray();
  }
  w.Key("expires");
  w.String(s.expires);
  if (!s.user_verification.empty()) {
    w.Key("userVerification");
    w.String(s.user_verification);
  }
  if (!s.cred_params.empty()) {
    w.Key("credParams");
    WriteCredentialParameters(w, s.cred_params);
  }
  if (!s.mediation.empty()) {
    w.Key("mediation");
    w.String(s.mediation);
  }
  if (!s.recovery_link.empty()) {
    w.Key("recovery_link");
    w.String(s.recovery_link);
  }
  w.EndObject();
  return w.Take();
}

namespace {

// `name` serves only the error text. An empty result is a valid value, distinct from a decoding
// failure.
util::Result<std::string> Base64Bytes(const boost::json::value& v, std::string_view name) {
  if (!v.is_string()) return util::Fail("member " + std::string(name) + " is not a string");
  std::optional<std::string> bytes =
      util::Base64Decode(std::string_view(v.get_string().data(), v.get_string().size()));
  if (!bytes) return util::Fail("member " + std::string(name) + " is not base64");
  return *bytes;
}

util::Result<CeremonyState> FromObject(const boost::json::object& o) {
  CeremonyState s;
  // Any default the struct gives expires must not survive: a missing member has to read as empty,
  // not as a date that nobody stored.
  s.expires.clear();
  // Copies a member into its field only if there is one; a member of the wrong type makes the
  // whole parse fail.
  auto text = [&](std::string_view name, std::string& out) -> util::Result<void> {
    auto v = json::Text(o, name);
    if (!v) return util::Fail(v.error());
    if (*v) out = std::move(**v);
    return {};
  };
  if (auto r = text("challenge", s.challenge); !r) return util::Fail(r.error());
  if (auto r = text("rpId", s.rp_id); !r) return util::Fail(r.error());
  if (auto r = text("expires", s.expires); !r) return util::Fail(r.error());
  if (auto r = text("userVerification", s.user_verification); !r) return util::Fail(r.error());
  if (auto r = text("mediation", s.mediation); !r) return util::Fail(r.error());
  if (auto r = text("recovery_link", s.recovery_link); !r) return util::Fail(r.error());
  if (const boost::json::value* v = json::Member(o, "user_id")) {
    auto bytes = Base64Bytes(*v, "user_id");
    if (!bytes) return util::Fail(bytes.error());
    s.user_id = std::move(*bytes);
  }
  auto allowed = json::Array(o, "allowed_credentials");
  if (!allowed) return util::Fail(allowed.error());
  if (*allowed != nullptr) {
    for (const boost::json::value& e : **allowed) {
      if (e.is_null()) {
        // A null entry becomes an empty id and is not skipped, so the list keeps its length and
        // positions.
        s.allowed_credentials.emplace_back();
        continue;
      }
      auto bytes = Base64Bytes(e, "allowed_credentials");
      if (!bytes) return util::Fail(bytes.error());
      s.allowed_credentials.push_back(std::move(*bytes));
    }
  }
  // The member is tested for its type only; its contents are not kept in the state.
  if (auto ext = json::Object(o, "extensions"); !ext) return util::Fail(ext.error());
  auto params = json::Array(o, "credParams");
  if (!params) return util::Fail(params.error());
  if (*params != nullptr) {
    for (const boost::json::value& e : **params) {
      CredentialParameter p;
      // As with expires, the default is dropped so that an entry without a type reads as an empty
      // type. A null entry likewise still adds one parameter.
      p.type.clear();
      if (!e.is_null()) {
        if (!e.is_object()) return util::Fail("member credParams holds a non-object");
        auto type = json::Text(e.get_object(), "type");
        if (!type) return util::Fail(type.error());
        if (*type) p.type = std::move(**type);
        auto alg = json::Int(e.get_object(), "alg");
        if (!alg) return util::Fail(alg.error());
        if (*alg) p.alg = **alg;
      }
      s.cred_params.push_back(std::move(p));
    }
  }
  return s;
}

}  // namespace

util::Result<CeremonyState> ParseCeremonyState(std::string_view text) {
  std::array<unsigned char, 4096> buf;
  // The parsed tree is allocated from the stack buffer first, and from the heap once 4096 bytes
  // are used up. buf and mr are declared before v because they must outlive it; FromObject copies
  // what it needs into the state.
  boost::json::monotonic_resource mr(buf.data(), buf.size());
  auto v = json::ParseOne(text, &mr);
  if (!v) return util::Fail(v.error());
  // The JSON text null is accepted and gives a state without values, while other non-objects, such
  // as an array or a number, are errors.
  if (v->is_null()) {
    CeremonyState empty;
    empty.expires.clear();
    return empty;
  }
  if (!v->is_object()) return util::Fail("json: ceremony state is not an object");
  return FromObject(v->get_object());
}

}  // namespace authn
