/*
 * Turns a connection string into the parameter lists that libpq connects with, plus one entry per
 * server. ParseDSN first drops the pool_ options, by a scan that depends on whether the string is
 * a URL, because libpq rejects keywords it does not know. libpq then parses the rest, and HostList
 * pairs up the host, hostaddr and port lists. ForHost later builds the lists for a single server
 * from that result. Nothing is shared between calls, and failures come back as util::Fail results.
 */
#include "postgres/dsn.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <utility>

namespace postgres {
namespace {

// The cast matters: std::isspace is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool IsPoolOption(std::string_view key) { return key.starts_with("pool_"); }

bool IsURL(std::string_view dsn) {
  return dsn.starts_with("postgresql://") || dsn.starts_with("postgres://");
}

std::string StripFromURL(std::string_view dsn) {
  // Only the part after the first '?' is rebuilt; without one there are no options to drop.
  const auto q = dsn.find('?');
  if (q == std::string_view::npos) return std::string(dsn);
  std::string out(dsn.substr(0, q));
  std::string_view query = dsn.substr(q + 1);
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::string_view key = item.substr(0, item.find('='));
    if (!IsPoolOption(key)) {
      // The separator depends on what was kept, not on the position in the input:
      // "db?pool_max_conns=5&sslmode=disable" becomes "db?sslmode=disable", and a query of pool
      // options alone loses its '?' too.
      out += first ? '?' : '&';
      out += item;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Follows libpq's key=value grammar: optional blanks around '=', values either
// single-quoted or bare, backslash escapes in both.
std::string StripFromKeyValue(std::string_view dsn) {
  std::string out;
  size_t i = 0;
  const size_t n = dsn.size();
  while (true) {
    while (i < n && IsSpace(dsn[i])) ++i;
    if (i == n) break;
    const size_t start = i;
    while (i < n && dsn[i] != '=' && !IsSpace(dsn[i])) ++i;
    const std::string_view key = dsn.substr(start, i - start);
    while (i < n && IsSpace(dsn[i])) ++i;
    if (i == n || dsn[i] != '=') return std::string(dsn);
    ++i;
    while (i < n && IsSpace(dsn[i])) ++i;
    if (i < n && dsn[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (dsn[i] == '\\') {
          // May step past the end when the backslash is the last character; the loop then stops
          // with closed still false, and the input is returned as it came.
          i += 2;
          continue;
        }
        if (dsn[i++] == '\'') {
          closed = true;
          break;
        }
      }
      if (!closed) return std::string(dsn);
    } else {
      while (i < n && !IsSpace(dsn[i])) i += dsn[i] == '\\' ? 2 : 1;
      // A bare value ending in a backslash leaves i at n + 1. Without the clamp the test for i ==
      // n above would miss the end, and substr would throw for a start beyond the string.
      if (i > n) i = n;
    }
    if (IsPoolOption(key)) continue;
    if (!out.empty()) out += ' ';
    // Copies the raw text from key to value, so quotes and escapes reach libpq untouched; only the
    // blanks between options shrink to one space.
    out += dsn.substr(start, i - start);
  }
  return out;
}

// Splits a libpq host, hostaddr or port list at its commas.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = s.find(',');
    // Empty entries are kept, since position ties a host to its port: "a,,b" gives three. An empty
    // string gives one empty entry, which is why HostList tests for empty first.
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// The host list as libpq reads it: as many servers as host (or hostaddr)
// entries, one port for all or one each.
util::Result<std::vector<HostParams>> HostList(std::string_view host, std::string_view hostaddr,
                                               std::string_view port) {
  std::vector<std::string> hosts = host.empty() ? std::vector<std::string>{} : SplitList(host);
  std::vector<std::string> addrs =
      hostaddr.empty() ? std::vector<std::string>{} : SplitList(hostaddr);
  std::vector<std::string> ports = port.empty() ? std::vector<std::string>{} : SplitList(port);
  if (!hosts.empty() && !addrs.empty() && hosts.size() != addrs.size()) {
    return util::Fail("could not match " + std::to_string(hosts.size()) + " host names to " +
                      std::to_string(addrs.size()) + " hostaddr values");
  }
  // With neither host nor hostaddr there is still one server, all defaults. Two ports then fail
  // the check below, as they do for three hosts, while a single port serves any number.
  const size_t n = std::max<size_t>({hosts.size(), addrs.size(), 1});
  if (ports.size() > 1 && ports.size() != n) {
    return util::Fail("could not match " + std::to_string(ports.size()) + " port numbers to " +
                      std::to_string(n) + " hosts");
  }
  std::vector<HostParams> out(n);
  for (size_t i = 0; i < n; ++i) {
    if (!hosts.empty()) out[i].host = hosts[i];
    if (!addrs.empty()) out[i].hostaddr = addrs[i];
    if (!ports.empty()) out[i].port = ports.size() == 1 ? ports[0] : ports[i];
  }
  return out;
}

std::string TrimMessage(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string StripPoolOptions(std::string_view dsn) {
  return IsURL(dsn) ? StripFromURL(dsn) : StripFromKeyValue(dsn);
}

util::Result<ConnParams> ParseDSN(std::string_view dsn) {
  // libpq reads C strings: an embedded NUL would silently cut the string short.
  if (dsn.find('\0') != std::string_view::npos) {
    return util::Fail("connection string contains a NUL byte");
  }
  const std::string stripped = StripPoolOptions(dsn);
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(
      PQconninfoParse(stripped.c_str(), &err), &PQconninfoFree);
  if (!opts) {
    // TrimMessage copies the text, so it must run before PQfreemem releases err.
    std::string why = err != nullptr ? TrimMessage(err) : "out of memory";
    PQfreemem(err);
    return util::Fail(std::move(why));
  }

  ConnParams p;
  bool has_encoding = false;
  std::string host, hostaddr, port;
  for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    // libpq lists every option it knows and leaves val null for those the string does not set.
    if (o->val == nullptr) continue;
    const std::string_view key = o->keyword;
    const std::string_view val = o->val;
    if (key == "client_encoding") has_encoding = true;
    if (key == "host") host = val;
    if (key == "hostaddr") hostaddr = val;
    if (key == "port") port = val;
    if (key == "connect_timeout") {
      // libpq's rule: whole seconds, 0 or less waits forever, 1 counts as 2.
      int secs = 0;
      const auto [end, ec] = std::from_chars(val.data(), val.data() + val.size(), secs);
      // The whole value must be a number that fits an int: "10s" and an empty value are both
      // refused.
      if (ec != std::errc() || end != val.data() + val.size()) {
        return util::Fail("invalid connect_timeout value: \"" + std::string(val) + "\"");
      }
      if (secs <= 0) {
        p.connect_timeout = std::chrono::milliseconds::max();
      } else {
        p.connect_timeout = std::chrono::seconds(secs < 2 ? 2 : secs);
      }
    }
    // The host, hostaddr and port entries stay here unsplit; ForHost filters them out.
    p.keywords.emplace_back(key);
    p.values.emplace_back(val);
  }
  // Text values are exchanged as UTF-8 whatever the database's encoding.
  if (!has_encoding) {
    p.keywords.emplace_back("client_encoding");
    p.values.emplace_back("UTF8");
  }
  auto hosts = HostList(host, hostaddr, port);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  p.hosts = std::move(*hosts);
  return p;
}

void ConnParams::ForHost(std::size_t i, std::vector<std::string>& keys,
                         std::vector<std::string>& vals) const {
  // Throws std::out_of_range when i is not below hosts.size().
  const HostParams& h = hosts.at(i);
  keys.clear();
  vals.clear();
  for (size_t k = 0; k < keywords.size(); ++k) {
    if (keywords[k] == "host" || keywords[k] == "hostaddr" || keywords[k] == "port") continue;
    keys.push_back(keywords[k]);
    vals.push_back(values[k]);
  }
  for (auto [key, val] : {std::pair<const char*, const std::string*>{"host", &h.host},
                          {"hostaddr", &h.hostaddr},
                          {"port", &h.port}}) {
    // Leaves the keyword out so that libpq applies its default. For "host=a,b port=5432" and i = 1
    // the lists end with host b and port 5432, without hostaddr.
    if (val->empty()) continue;
    keys.emplace_back(key);
    vals.push_back(*val);
  }
}

}  // namespace postgres
