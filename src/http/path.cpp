/*
 * Cleans paths as plain text: CleanSlashPath rebuilds the path segment by segment, CleanPath puts
 * a trailing slash back, and IsCleanPath tests the same rules by scanning, so the three must
 * change together. Escapes are not decoded on the way; "%2e%2e" counts as an ordinary segment.
 */
#include "http/path.hpp"

#include "util/encoding.hpp"

namespace http {

std::string CleanSlashPath(std::string_view p) {
  // At the top of each round the text begins and ends with a slash.
  std::string out = "/";
  out.reserve(p.size() + 1);
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      // Drop the last segment, never the root.
      if (out.size() > 1) {
        out.pop_back();  // the slash after the last segment
        // With "/a/b/" the pop leaves "/a/b" and the cut after the last slash leaves "/a/".
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(seg);
    out.push_back('/');
  }
  if (out.size() > 1) out.pop_back();
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string cleaned = CleanSlashPath(p);
  if (p.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (std::size_t i = 1; i <= p.size();) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(i, end - i);
    if (seg == "." || seg == "..") return false;
    // An empty segment at the very end is just a trailing slash, as in "/a/".
    if (seg.empty() && end != p.size()) return false;  // "//"
    i = end + 1;
  }
  return true;
}

std::optional<std::string> DecodePath(std::string_view raw) { return util::PercentDecode(raw); }

}  // namespace http
