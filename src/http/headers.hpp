// HTTP header fields: names compared without regard to ASCII case, insertion
// order kept, several values per name allowed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  // The first value of the name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of the name by one value, kept at the place of the
  // first old one (appended when there was none).
  void Set(std::string name, std::string value);
  // Appends one more value.
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality of two names or tokens.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace http
