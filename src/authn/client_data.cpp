/*
 * Turns the browser's client data JSON into a ClientData and then compares it with what the
 * ceremony expects. ParseClientData checks only the shape and member types, so its result proves
 * nothing until VerifyClientData has accepted it. Both stop at the first failure and return its
 * reason as an error.
 */
#include "authn/client_data.hpp"

#include <array>
#include <boost/json.hpp>

#include "authn/json_fields.hpp"
#include "authn/origin.hpp"
#include "util/crypto.hpp"

namespace authn {

util::Result<ClientData> ParseClientData(std::string_view client_data_json) {
  std::array<unsigned char, 2048> buf;
  // Small documents are parsed within the stack buffer; larger ones spill to the heap. The buffer
  // and resource are declared before the parsed value so that they outlive it, and the result
  // holds its own strings.
  boost::json::monotonic_resource mr(buf.data(), buf.size());
  auto v = json::ParseOne(client_data_json, &mr);
  if (!v) return util::Fail(v.error().Wrap("client data"));
  if (!v->is_object()) return util::Fail("client data: not a JSON object");
  const boost::json::object& o = v->get_object();
  ClientData cd;
  auto text = [&](std::string_view name, std::string& out) -> util::Result<void> {
    auto t = json::Text(o, name);
    if (!t) return util::Fail(t.error().Wrap("client data"));
    // An absent member leaves the string empty, for VerifyClientData to compare like a wrong
    // value.
    if (*t) out = std::move(**t);
    return {};
  };
  if (auto r = text("type", cd.type); !r) return util::Fail(r.error());
  if (auto r = text("challenge", cd.challenge); !r) return util::Fail(r.error());
  if (auto r = text("origin", cd.origin); !r) return util::Fail(r.error());
  auto top = json::Text(o, "topOrigin");
  if (!top) return util::Fail(top.error().Wrap("client data"));
  cd.top_origin = std::move(*top);
  auto cross = json::Bool(o, "crossOrigin");
  if (!cross) return util::Fail(cross.error().Wrap("client data"));
  cd.cross_origin = cross->value_or(false);
  auto tb = json::Object(o, "tokenBinding");
  if (!tb) return util::Fail(tb.error().Wrap("client data"));
  if (*tb != nullptr) {
    auto status = json::Text(**tb, "status");
    if (!status) return util::Fail(status.error().Wrap("client data: tokenBinding"));
    // A tokenBinding without a status becomes an empty string, not nullopt, so VerifyClientData
    // refuses it as an unknown status.
    cd.token_binding_status = status->value_or("");
  }
  return cd;
}

util::Result<void> VerifyClientData(const ClientData& cd, std::string_view want_type,
                                    std::string_view want_challenge,
                                    const std::vector<std::string>& origins) {
  if (cd.type != want_type) {
    return util::Fail("client data: type \"" + cd.type + "\" is not \"" + std::string(want_type) +
                      "\"");
  }
  if (!util::ConstantTimeEqual(cd.challenge, want_challenge)) {
    return util::Fail("client data: challenge does not match the ceremony");
  }
  if (!OriginAllowed(cd.origin, origins)) {
    return util::Fail("client data: origin \"" + cd.origin + "\" is not allowed");
  }
  if (cd.cross_origin) return util::Fail("client data: cross-origin ceremonies are not allowed");
  // Presence alone decides: even an empty topOrigin is refused.
  if (cd.top_origin) return util::Fail("client data: a top origin is not allowed");
  if (cd.token_binding_status) {
    const std::string& s = *cd.token_binding_status;
    if (s != "present" && s != "supported" && s != "not-supported") {
      return util::Fail("client data: invalid token binding status \"" + s + "\"");
    }
  }
  return {};
}

}  // namespace authn
