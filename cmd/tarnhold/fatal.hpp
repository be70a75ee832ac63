// The plain-text line the gateway writes on standard error when it stops on
// an error: "2026/06/22 12:08:49 ERROR fatal error=VALUE".
#pragma once

#include <string>
#include <string_view>

namespace tarnhold {

// VALUE as written: quoted with backslash escapes when it is empty or holds a
// blank, "=", a double quote, a control character or a non-printable code
// point; otherwise as is.
std::string FatalValue(std::string_view text);
std::string FatalLine(std::string_view error_text);

}  // namespace tarnhold
