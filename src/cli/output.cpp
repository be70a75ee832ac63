/*
 * Writes to the standard streams and ends the program on a fatal error.
 */
#include "cli/output.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/timefmt.hpp"

namespace cli {

void WriteStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void WriteStderr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

void Fatal(std::string_view message) {
  std::string line = util::FormatLogPrefix(util::Clock::now()) + " " + std::string(message);
  // The line holds at least the space after the prefix, so back() is valid.
  if (line.back() != '\n') line += '\n';
  // _Exit does not flush stdio buffers, so both streams are flushed by hand.
  std::fflush(stdout);
  WriteStderr(line);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace cli
