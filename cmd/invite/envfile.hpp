// The gateway's environment file, read by the invite command when the
// database variable is not set.
#pragma once

#include <string>

#include "util/error.hpp"

namespace invite_cmd {

// Applies every "NAME=value" line of the file to the environment, without
// overriding a variable that already holds a non-empty value. Lines are
// trimmed; empty lines, "#" comments and lines without "=" are skipped; the
// value is split at the first "=" and taken literally (quotes included).
// Errors: "open PATH: ..." or "read PATH: ..." when the file cannot be read.
util::Result<void> LoadEnvFile(const std::string& path);

}  // namespace invite_cmd
