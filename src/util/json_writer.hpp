// Compact JSON writer with the escaping rules of our replies and stored records:
// `"` `\` and control characters escaped, `<` `>` `&` as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, each invalid UTF-8 byte written as \ufffd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Appends s as a JSON string literal (with the quotes).
void AppendJSONString(std::string& out, std::string_view s);

// Writes members and elements in the order they are given; commas are automatic.
//   JSONWriter w; w.BeginObject(); w.Key("a"); w.Int(1); w.EndObject();
//   w.str() == R"({"a":1})"
class JSONWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Bool(bool v);
  void Null();
  // Already-encoded JSON, inserted as one value.
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

}  // namespace util
