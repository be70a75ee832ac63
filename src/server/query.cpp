/*
 * Finds one parameter in a raw query string, cutting off a pair at each ampersand and decoding
 * name and value only after the split, so an escaped & or = stays data. The first match that
 * decodes wins; malformed pairs are passed over.
 */
#include "server/query.hpp"

#include "util/encoding.hpp"

namespace server {
namespace {

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // "%41" gives 4 << 4 | 1, the letter A; "%4" is cut short and fails the whole string.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = util::HexDigitValue(s[i + 1]), lo = util::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi << 4 | lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> queryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    if (!key) continue;
    // A name without = yields an empty value, distinct from the nullopt of an absent name.
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    if (*key == name) return value;
  }
  return std::nullopt;
}

}  // namespace server
