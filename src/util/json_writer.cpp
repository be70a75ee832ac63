/*
 * Builds compact JSON by appending to one string. Each value method, and Key as well, first calls
 * BeforeValue, which decides from first_ and after_key_ whether a comma is due. The Begin methods
 * push one first_ entry per container and the End methods pop it. Keys and string values share
 * AppendJSONString for the escaping. Nesting is left to the caller: pair each Begin with its End,
 * and follow each Key with exactly one value.
 */
#include "util/json_writer.hpp"

#include <charconv>
#include <cstdint>

#include "util/utf8.hpp"

namespace util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = DecodeUTF8(s, i, &cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (len == 3 && c == 0xE2 && std::uint8_t(s[i + 1]) == 0x80 &&
        (std::uint8_t(s[i + 2]) == 0xA8 || std::uint8_t(s[i + 2]) == 0xA9)) {
      out += std::uint8_t(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void JSONWriter::BeforeValue() {
  // Key has already placed the comma for this member, so its value only clears the flag. In
  // {"a":1,"b":2} the comma comes from Key("b"), not from the 2.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JSONWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
}

void JSONWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void JSONWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
}

void JSONWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void JSONWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJSONString(out_, name);
  out_ += ':';
  after_key_ = true;
}

void JSONWriter::String(std::string_view s) {
  BeforeValue();
  AppendJSONString(out_, s);
}

void JSONWriter::Int(std::int64_t v) {
  BeforeValue();
  // The longest value, the lowest int64, takes 20 characters with its sign, so to_chars has room
  // and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JSONWriter::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JSONWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JSONWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JSONWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

}  // namespace util
