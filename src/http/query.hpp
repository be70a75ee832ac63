// Query-string reading as browsers and forms encode it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The first value of the parameter `name` in a raw query ("a=1&b=2"), with
// "+" read as a blank and %XX escapes decoded. Pairs that hold a ";" or a bad
// escape are skipped. nullopt when absent.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name);

// A parameter that decides something: absent, one readable value, or there
// but unreadable (a bad escape, a ";", or a key that differs from the name
// only in case), which a caller must refuse rather than take as absent.
struct QueryParam {
  enum class State { kAbsent, kValue, kUnreadable };
  State state = State::kAbsent;
  std::string value;  // kValue only
};
QueryParam ReadQueryParam(std::string_view raw_query, std::string_view name);

}  // namespace http
