// Decoding of JSON request bodies into named members.
//
// Exactly one JSON value is read; bytes after it are ignored. It must be an
// object (or null, which leaves every member empty). Member names match
// exactly first, otherwise without regard to case; the last occurrence wins.
// A member of the wrong JSON type fails the decoding; null leaves it empty.
// Invalid UTF-8 inside strings becomes U+FFFD. Raw members keep the exact text
// of their value. More than 64 nested objects and arrays fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace server {

struct BodyField {
  enum class Kind { Text, Int, Raw };
  std::string_view name;
  Kind kind;
  std::string* text = nullptr;      // Text and Raw
  std::int64_t* integer = nullptr;  // Int
};

inline BodyField TextField(std::string_view name, std::string* out) {
  return {name, BodyField::Kind::Text, out, nullptr};
}
inline BodyField IntField(std::string_view name, std::int64_t* out) {
  return {name, BodyField::Kind::Int, nullptr, out};
}
inline BodyField RawField(std::string_view name, std::string* out) {
  return {name, BodyField::Kind::Raw, out, nullptr};
}

// Fills the fields from body; an error means "invalid body".
util::Result<void> DecodeBody(std::string_view body, const std::vector<BodyField>& fields);

}  // namespace server
