/*
 * Searches the stored fields from front to back, comparing names through EqualFold, so the first
 * match in insertion order wins. Get and Values return views into the stored strings, which a
 * later change to the headers can leave dangling.
 */
#include "http/headers.hpp"

#include <algorithm>

#include "util/strings.hpp"

namespace http {

bool EqualFold(std::string_view a, std::string_view b) { return util::EqualFoldASCII(a, b); }

// An absent field and one with an empty value look the same here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // The stored name is replaced too, so the field takes on the caller's spelling.
  first->first = std::move(name);
  first->second = std::move(value);
  // The name argument has been moved from, so the comparison uses the stored copy. That string
  // stays put because removal starts after it: setting "a" on A, B, A leaves a, B.
  const std::string_view key = first->first;
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, key); }),
                fields_.end());
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

}  // namespace http
