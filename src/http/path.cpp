#include "http/path.hpp"

namespace http {

std::string CleanSlashPath(std::string_view p) {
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
    if (seg.empty() && end != p.size()) return false;  // "//"
    i = end + 1;
  }
  return true;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = HexValue(raw[i + 1]);
    int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace http
