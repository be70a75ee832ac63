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

}  // namespace http
