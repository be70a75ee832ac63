// Connection strings: libpq's parser, minus the pool options that libpq does
// not know (the pool's size and lifetime are fixed by the pool itself).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace postgres {

// The parsed parameters, ready for PQconnectStartParams.
struct ConnParams {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  // How long one connection attempt may take (libpq's asynchronous connect
  // ignores connect_timeout, so the pool enforces it).
  std::chrono::milliseconds connect_timeout{10'000};
};

// Removes "pool_*" options (pool_max_conns=50, pool_max_conn_lifetime=2h, ...)
// from a URL query or a key=value string and leaves everything else verbatim.
// A string this scanner cannot follow is returned unchanged so that libpq
// reports the fault.
std::string StripPoolOptions(std::string_view dsn);

// Parses a URL ("postgres://user@host:5432/db?sslmode=disable") or key=value
// ("host=/tmp dbname=db") connection string. Errors carry libpq's text,
// without a prefix.
util::Result<ConnParams> ParseDSN(std::string_view dsn);

}  // namespace postgres
