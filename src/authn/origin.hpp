// Matching of the origin that a browser reports in client data against the
// configured relying-party origins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace authn {

// For http(s) origins: the browser's origin must be scheme, host and optional
// port only (no user-info, path, query or fragment, not even "/"); scheme
// and host are compared without regard to case, the
// default port (80 for http, 443 for https) dropped, any other port compared
// exactly; configured origins that are not http(s) are skipped. Any other
// browser origin (such as "android:apk-key-hash:...") matches only a
// configured origin of exactly the same text.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);

}  // namespace authn
