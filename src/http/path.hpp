// URL path helpers: cleaning and percent-decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Lexical cleaning of a slash-separated path, made rooted: repeated slashes
// collapsed, "." segments removed, ".." segments resolved (never above the
// root), no trailing slash except for "/" itself.
std::string CleanSlashPath(std::string_view p);

// The canonical form of a request path: rooted and cleaned like
// CleanSlashPath, but a trailing slash is kept. "" becomes "/".
std::string CleanPath(std::string_view p);

// True when CleanPath(p) == p, without building the cleaned path.
bool IsCleanPath(std::string_view p);

// Percent-decodes a path; nullopt when a '%' is not followed by two hex digits.
// '+' stays '+'.
std::optional<std::string> DecodePath(std::string_view raw);

}  // namespace http
