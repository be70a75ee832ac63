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

// True when s, with ASCII case folded, begins with name followed by nothing
// or by a character that cannot continue a key ("%", ";").
bool FoldsTo(std::string_view s, std::string_view name) {
  if (s.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return s.size() == name.size() || s[name.size()] == '%' || s[name.size()] == ';';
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

QueryParam ReadQueryParam(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = Unescape(raw_key.substr(0, raw_key.find(';')));
    // A key that is the name but for case or trailing ";…", or that cannot be
    // decoded at all, may be meant as the name.
    if (!key) {
      if (FoldsTo(raw_key, name)) return {QueryParam::State::kUnreadable, {}};
      continue;
    }
    if (!FoldsTo(*key, name)) continue;
    if (*key != name || raw_key.find(';') != std::string_view::npos ||
        raw_value.find(';') != std::string_view::npos) {
      return {QueryParam::State::kUnreadable, {}};
    }
    auto value = Unescape(raw_value);
    if (!value) return {QueryParam::State::kUnreadable, {}};
    return {QueryParam::State::kValue, std::move(*value)};
  }
  return {};
}

}  // namespace http
