#include "http/query.hpp"

#include <algorithm>

#include "util/encoding.hpp"

namespace http {
namespace {

// Form encoding: "+" is a blank, then %XX escapes ("%2B" stays a plus).
std::optional<std::string> Unescape(std::string_view s) {
  std::string blanks(s);
  std::replace(blanks.begin(), blanks.end(), '+', ' ');
  return util::PercentDecode(blanks);
}

}  // namespace

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    if (!key) continue;
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    if (*key == name) return value;
  }
  return std::nullopt;
}

}  // namespace http
