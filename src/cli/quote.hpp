// How the operator commands show a text in their messages.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// Double-quoted with backslash escapes, as option values and text defaults
// are shown: printable code points as they are, everything else escaped.
std::string Quote(std::string_view s);

}  // namespace cli
