// Standard output and error of the operator commands, and their fatal stop.
#pragma once

#include <string>
#include <string_view>

namespace cli {

void WriteStdout(std::string_view s);
void WriteStderr(std::string_view s);

// "YYYY/MM/DD HH:MM:SS message" on standard error (local time) and exit
// status 1 at once; whatever is open (a pool) is left to the operating system.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace cli
