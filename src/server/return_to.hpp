// Where a browser may be sent after a successful sign-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// The accepted target, unchanged, or nullopt. Accepted are a path on the
// gateway itself ("/..." but not "//...") and an absolute https URL whose
// "https://" + authority equals one of origins exactly. Refused: anything with
// a byte outside printable ASCII, a blank, a backslash, a malformed percent
// escape, or one that decodes to a control character or backslash; a path
// that decodes to "//..."; userinfo; every other scheme or relative form.
// The login page runs the same rules (acceptReturnTo in login.html), so a
// target that only one of them accepts is never followed.
std::optional<std::string> AcceptReturnTo(std::string_view raw,
                                          const std::vector<std::string>& origins);

}  // namespace server
