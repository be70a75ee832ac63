/*
 * Turns the JSON a browser sends after registration or login into response structs. Both entry
 * points parse the text into a tree, let ParseCommon fill the shared members and return the inner
 * response object, then read their own members from it. Binary members are base64url-decoded
 * before the client data, attestation and authenticator data parsers see them. The first failure
 * ends the parse, and the signature is only decoded here, not verified.
 */
#include "authn/response.hpp"

#include <array>
#include <boost/json.hpp>

#include "authn/json_fields.hpp"
#include "util/encoding.hpp"

namespace authn {
namespace {

namespace bj = boost::json;

// An absent or null member leaves out untouched and still succeeds, so a required member needs its
// own check afterwards, as ParseCommon does for id.
util::Result<void> ReadText(const bj::object& o, std::string_view name, std::string& out) {
  auto t = json::Text(o, name);
  if (!t) return util::Fail(t.error());
  if (*t) out = std::move(**t);
  return {};
}

util::Result<void> ReadBytes(const bj::object& o, std::string_view name, std::string& out) {
  auto b = json::Base64URLBytes(o, name);
  if (!b) return util::Fail(b.error());
  if (*b) out = std::move(**b);
  return {};
}

// The members shared by both responses; returns the `response` object.
util::Result<const bj::object*> ParseCommon(const bj::value& v, CredentialResponse& out) {
  if (!v.is_object()) return util::Fail("parse response: not a JSON object");
  const bj::object& o = v.get_object();
  if (auto r = ReadText(o, "id", out.id); !r) return util::Fail(r.error().Wrap("parse response"));
  if (out.id.empty()) return util::Fail("parse response: missing id");
  // The decoded bytes are thrown away: this only checks the form, and out.id keeps the text.
  // Padding is refused here, though ReadBytes tolerates it in rawId.
  if (!util::Base64URLDecode(out.id)) {
    return util::Fail("parse response: id is not base64url without padding");
  }
  if (auto r = ReadBytes(o, "rawId", out.raw_id); !r) {
    return util::Fail(r.error().Wrap("parse response"));
  }
  if (auto r = ReadText(o, "type", out.type); !r) {
    return util::Fail(r.error().Wrap("parse response"));
  }
  if (out.type != "public-key") return util::Fail("parse response: type is not \"public-key\"");
  if (auto r = ReadText(o, "authenticatorAttachment", out.authenticator_attachment); !r) {
    return util::Fail(r.error().Wrap("parse response"));
  }
  // Only the type is checked; the extension results themselves are not kept.
  if (auto ext = json::Object(o, "clientExtensionResults"); !ext) {
    return util::Fail(ext.error().Wrap("parse response"));
  }
  auto resp = json::Object(o, "response");
  if (!resp) return util::Fail(resp.error().Wrap("parse response"));
  // A missing or null response object is replaced by an empty one, so the reads below see absent
  // members rather than a null pointer. It is static because its address is returned to the
  // caller.
  static const bj::object kEmpty;
  const bj::object* r = *resp != nullptr ? *resp : &kEmpty;
  if (auto c = ReadBytes(*r, "clientDataJSON", out.client_data_json); !c) {
    return util::Fail(c.error().Wrap("parse response"));
  }
  auto cd = ParseClientData(out.client_data_json);
  if (!cd) return util::Fail(cd.error().Wrap("parse response"));
  out.client_data = std::move(*cd);
  // This pointer usually leads into v, so it may be used only while the caller's parsed value is
  // alive.
  return r;
}

}  // namespace

util::Result<RegistrationResponse> ParseRegistrationResponse(std::string_view text) {
  std::array<unsigned char, 8192> buf;
  // The tree is built in the stack buffer first and moves on to the heap beyond 8192 bytes. buf
  // and mr must be declared before v, so that v is destroyed while its memory still exists.
  bj::monotonic_resource mr(buf.data(), buf.size());
  auto v = json::ParseOne(text, &mr);
  if (!v) return util::Fail(v.error().Wrap("parse response"));
  RegistrationResponse out;
  auto r = ParseCommon(*v, out);
  // ParseCommon has already put "parse response" in front of its errors; wrapping again would
  // repeat it.
  if (!r) return util::Fail(r.error());
  if (auto b = ReadBytes(**r, "attestationObject", out.attestation_object); !b) {
    return util::Fail(b.error().Wrap("parse response"));
  }
  auto transports = json::TextList(**r, "transports");
  if (!transports) return util::Fail(transports.error().Wrap("parse response"));
  out.transports = std::move(*transports);
  auto obj = attest::ParseAttestationObject(out.attestation_object);
  if (!obj) return util::Fail(obj.error().Wrap("parse response: attestation object"));
  out.attestation = std::move(*obj);
  // Without attested credential data there is no new public key to register. The login parser has
  // no such check, as assertions normally carry none.
  if (!out.attestation.auth_data.at || !out.attestation.auth_data.attested) {
    return util::Fail("parse response: authenticator data carries no attested credential data");
  }
  return out;
}

util::Result<AssertionResponse> ParseAssertionResponse(std::string_view text) {
  std::array<unsigned char, 8192> buf;
  bj::monotonic_resource mr(buf.data(), buf.size());
  auto v = json::ParseOne(text, &mr);
  if (!v) return util::Fail(v.error().Wrap("parse response"));
  AssertionResponse out;
  auto r = ParseCommon(*v, out);
  if (!r) return util::Fail(r.error());
  // If the member is absent this stays empty, and ParseAuthData below is given the empty string.
  std::string auth_data;
  if (auto b = ReadBytes(**r, "authenticatorData", auth_data); !b) {
    return util::Fail(b.error().Wrap("parse response"));
  }
  if (auto b = ReadBytes(**r, "signature", out.signature); !b) {
    return util::Fail(b.error().Wrap("parse response"));
  }
  // A missing userHandle is no error here: authenticators may leave it out, so the caller has to
  // cope with a handle that was not sent.
  if (auto b = ReadBytes(**r, "userHandle", out.user_handle); !b) {
    return util::Fail(b.error().Wrap("parse response"));
  }
  auto ad = attest::ParseAuthData(auth_data);
  if (!ad) return util::Fail(ad.error().Wrap("parse response: authenticator data"));
  out.authenticator_data = std::move(*ad);
  return out;
}

}  // namespace authn
