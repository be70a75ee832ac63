// The gateway's environment file, read by the operator commands when the
// database variable is not set.
#pragma once

#include <string>

#include "util/error.hpp"

namespace cli {

// Applies every "NAME=value" line of the file to the environment, without
// overriding a variable that already holds a non-empty value. Lines are
// trimmed; empty lines, "#" comments and lines without "=" are skipped; the
// value is split at the first "=" and taken literally (quotes included).
// Errors: "open PATH: ..." or "read PATH: ..." when the file cannot be read.
util::Result<void> LoadEnvFile(const std::string& path);

inline constexpr const char* kDSNVar = "TARNHOLD_POSTGRES_DSN";
// The database's connection string: the variable when it is set and not
// empty, otherwise the one the environment file sets. Errors: "could not read
// PATH and TARNHOLD_POSTGRES_DSN is not set: ...", "TARNHOLD_POSTGRES_DSN is required".
util::Result<std::string> DatabaseDSN(const std::string& env_file);

}  // namespace cli
