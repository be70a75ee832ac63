// Connection strings: libpq's parser, minus the pool options that libpq does
// not know (the pool's size and lifetime are fixed by the pool itself).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace postgres {

// One server of a connection string's host list; empty fields take libpq's
// defaults.
struct HostParams {
  std::string host;
  std::string hostaddr;
  std::string port;
};

// The parsed parameters, ready for PQconnectStartParams.
struct ConnParams {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  // The servers of the host list (host, hostaddr and port lists taken
  // apart), in order; at least one. The pool tries them one at a time, each
  // with its own connect time-out, since libpq's asynchronous connect does
  // not time out a host that never answers and would start at the first
  // host again on every attempt.
  std::vector<HostParams> hosts{HostParams{}};
  // How long one connection attempt to one host may take.
  std::chrono::milliseconds connect_timeout{3000};

  // keywords and values with the host list narrowed to hosts[i].
  void ForHost(std::size_t i, std::vector<std::string>& keys, std::vector<std::string>& vals) const;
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
