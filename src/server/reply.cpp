/*
 * Builds the JSON text of a reply and sends it, or logs a failure and sends the matching error.
 * The JSONReply adders encode their value and hand it to Raw, which files it in the map and
 * returns the object for chaining; Text joins the members and Write passes that text to WriteJSON.
 */
#include "server/reply.hpp"

#include "server/helpers.hpp"
#include "util/json_writer.hpp"

namespace server {

void FailInternal(logging::Logger& log, http::Response& res, std::string_view msg,
                  const util::Error& cause) {
  log.Error(msg, {{"error", cause}});
  // The log gets msg and the cause; the cause also goes to WriteInternalError, which chooses the
  // reply.
  WriteInternalError(res, cause);
}

void FailInternal(logging::Logger& log, http::Response& res, std::string_view msg,
                  const util::Error& cause, logging::Attr extra) {
  log.Error(msg, {{"error", cause}, std::move(extra)});
  WriteInternalError(res, cause);
}

JSONReply& JSONReply::String(std::string_view name, std::string_view value) {
  std::string encoded;
  util::AppendJSONString(encoded, value);
  return Raw(name, std::move(encoded));
}

JSONReply& JSONReply::Int(std::string_view name, std::int64_t value) {
  return Raw(name, std::to_string(value));
}

JSONReply& JSONReply::Bool(std::string_view name, bool value) {
  return Raw(name, value ? "true" : "false");
}

JSONReply& JSONReply::Null(std::string_view name) { return Raw(name, "null"); }

JSONReply& JSONReply::Strings(std::string_view name, const std::vector<std::string>& values) {
  std::string encoded = "[";
  for (const std::string& v : values) {
    // A length above 1 means an element already follows the bracket: "a" and "b" give ["a","b"],
    // and an empty list stays [].
    if (encoded.size() > 1) encoded += ',';
    util::AppendJSONString(encoded, v);
  }
  encoded += ']';
  return Raw(name, std::move(encoded));
}

JSONReply& JSONReply::Objects(std::string_view name, const std::vector<JSONReply>& values) {
  std::string encoded = "[";
  for (const JSONReply& v : values) {
    if (encoded.size() > 1) encoded += ',';
    // The nested object is turned into text now, so later changes to it do not show here.
    encoded += v.Text();
  }
  encoded += ']';
  return Raw(name, std::move(encoded));
}

JSONReply& JSONReply::Raw(std::string_view name, std::string json) {
  // The text is not checked: malformed JSON passed in here spoils the whole object.
  members_.insert_or_assign(std::string(name), std::move(json));
  return *this;
}

std::string JSONReply::Text() const {
  std::string out = "{";
  // Int("b", 1) followed by Null("a") comes out as {"a":null,"b":1}.
  for (const auto& [name, value] : members_) {
    if (out.size() > 1) out += ',';
    util::AppendJSONString(out, name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

void JSONReply::Write(http::Response& res, int status) const { WriteJSON(res, status, Text()); }

}  // namespace server
