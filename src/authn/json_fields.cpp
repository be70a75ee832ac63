/*
 * Parses text into a Boost.JSON tree and reads typed members out of it. Every named read goes
 * through Member, which settles repeated and null members in one place; the typed readers then
 * check the kind and report a mismatch through TypeError. Object and Array hand back pointers into
 * the tree, so the tree and its memory resource must outlive them, while the text and byte readers
 * return strings of their own.
 */
#include "authn/json_fields.hpp"

#include <boost/json.hpp>

#include "util/encoding.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace authn::json {
namespace {

namespace bj = boost::json;

bool NameMatches(std::string_view key, std::string_view name) {
  return key == name || util::EqualFoldName(key, name);
}

// Text finding the number 7 in member id, for instance, yields "json: cannot read number into
// member id of type string".
util::Error TypeError(std::string_view name, std::string_view want, const bj::value& v) {
  std::string_view got = "value";
  switch (v.kind()) {
    case bj::kind::bool_:
      got = "bool";
      break;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      got = "number";
      break;
    case bj::kind::string:
      got = "string";
      break;
    case bj::kind::array:
      got = "array";
      break;
    case bj::kind::object:
      got = "object";
      break;
    case bj::kind::null:
      got = "null";
      break;
  }
  return util::Error("json: cannot read " + std::string(got) + " into member " + std::string(name) +
                     " of type " + std::string(want));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

util::Result<bj::value> ParseOne(std::string_view text, bj::storage_ptr sp) {
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  // Invalid UTF-8 is kept by the parser and replaced where text is read.
  opts.allow_invalid_utf8 = true;
  bj::stream_parser p(sp, opts);
  boost::system::error_code ec;
  // write_some stops without error once the value is complete and returns how much it consumed, so
  // in "{} x" the stray x is left for the loop below to refuse.
  std::size_t used = p.write_some(text.data(), text.size(), ec);
  // A top-level number such as 12 could still go on, so the parser is not done when the text ends;
  // finish completes it. For cut-off or empty text it reports the error instead.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return util::Fail("json: " + ec.message());
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!IsSpace(text[i])) return util::Fail("json: invalid character after top-level value");
  }
  return p.release();
}

const bj::value* Member(const bj::object& obj, std::string_view name) {
  const bj::value* found = nullptr;
  // The loop must not stop at the first match, and an exact match has no precedence: looking up
  // "id" in {"id":"a","ID":"b"} gives "b".
  for (const auto& kv : obj) {
    if (NameMatches(kv.key(), name)) found = &kv.value();
  }
  // Null is tested only after the loop, so a later null hides an earlier value:
  // {"id":"a","ID":null} reads as absent.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

util::Result<std::optional<std::string>> Text(const bj::object& obj, std::string_view name) {
  const bj::value* v = Member(obj, name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return util::Fail(TypeError(name, "string", *v));
  const bj::string& s = v->get_string();
  return util::SanitizeUTF8(std::string_view(s.data(), s.size()));
}

util::Result<std::optional<bool>> Bool(const bj::object& obj, std::string_view name) {
  const bj::value* v = Member(obj, name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_bool()) return util::Fail(TypeError(name, "bool", *v));
  return v->get_bool();
}

util::Result<std::optional<std::int64_t>> Int(const bj::object& obj, std::string_view name) {
  const bj::value* v = Member(obj, name);
  if (v == nullptr) return std::nullopt;
  // Only integer literals within the signed 64-bit range: 1.0 and 1e3 parse as doubles.
  if (v->is_int64()) return v->get_int64();
  // Integers from 9223372036854775808 up to the unsigned 64-bit limit are held as uint64, so they
  // fail here too instead of wrapping to a negative number.
  return util::Fail(TypeError(name, "int64", *v));
}

util::Result<const bj::object*> Object(const bj::object& obj, std::string_view name) {
  const bj::value* v = Member(obj, name);
  // This is a success that holds a null pointer. Callers must check the result first and then the
  // pointer before using it.
  if (v == nullptr) return nullptr;
  if (!v->is_object()) return util::Fail(TypeError(name, "object", *v));
  return &v->get_object();
}

util::Result<const bj::array*> Array(const bj::object& obj, std::string_view name) {
  const bj::value* v = Member(obj, name);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) return util::Fail(TypeError(name, "array", *v));
  return &v->get_array();
}

util::Result<std::vector<std::string>> TextList(const bj::object& obj, std::string_view name) {
  auto arr = Array(obj, name);
  if (!arr) return util::Fail(arr.error());
  std::vector<std::string> out;
  // An absent list and an empty one look the same to the caller.
  if (*arr == nullptr) return out;
  out.reserve((*arr)->size());
  for (const bj::value& e : **arr) {
    if (e.is_null()) {
      // Keeping a place for null preserves positions: ["usb",null] gives two entries.
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(
          util::SanitizeUTF8(std::string_view(e.get_string().data(), e.get_string().size())));
    } else {
      // One element of a wrong type fails the whole read; the entries gathered so far are dropped.
      return util::Fail(TypeError(name, "[]string", e));
    }
  }
  return out;
}

util::Result<std::optional<std::string>> Base64URLBytes(const bj::object& obj,
                                                        std::string_view name) {
  const bj::value* v = Member(obj, name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return util::Fail(TypeError(name, "base64url string", *v));
  // Any number of "=" is stripped from the end, without checking that it suits the length: "AQ",
  // "AQ=" and "AQ==" all decode to the single byte 0x01.
  std::string_view s(v->get_string().data(), v->get_string().size());
  while (s.ends_with('=')) s.remove_suffix(1);
  std::optional<std::string> bytes = util::Base64URLDecode(s);
  if (!bytes) return util::Fail("json: member " + std::string(name) + " is not base64url");
  return bytes;
}

}  // namespace authn::json
