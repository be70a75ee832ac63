/*
 * Turns address text into IPAddr values and back, and matches them against CIDR ranges. inet_pton
 * checks the syntax, and IPAddr::Parse folds IPv4-mapped IPv6 into plain IPv4, so an address has
 * one form whether it is compared, printed or looked up. AddrRanges and PeerHost rely on that
 * folding; HostOf and IsLoopbackHost work from the text without it.
 */
#include "util/netaddr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/strings.hpp"

namespace util {

std::string_view HostOf(std::string_view host_port) {
  if (host_port.starts_with('[')) {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return host_port;
    // In "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1".
    return host_port.substr(1, close - 1);
  }
  std::size_t colon = host_port.rfind(':');
  // A bare IPv6 address has several colons and no port.
  if (colon == std::string_view::npos || host_port.find(':') != colon) return host_port;
  return host_port.substr(0, colon);
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // s_addr is in network byte order; ntohl puts the first octet on top whatever the host's byte
    // order is.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const std::uint8_t* b = v6.s6_addr;
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  if (b[10] == 0 && b[11] == 0) {  // ::1
    for (int i = 12; i < 15; ++i) {
      if (b[i] != 0) return false;
    }
    return b[15] == 1;
  }
  return b[10] == 0xff && b[11] == 0xff && b[12] == 127;  // ::ffff:127.x.y.z
}

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // inet_pton needs a terminated string; no address is longer than this.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  IPAddr a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  if (std::memcmp(a.bytes.data(), kMappedPrefix, 12) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    a.v4 = true;
  }
  return a;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  auto a = IPAddr::Parse(text);
  if (!a) return std::nullopt;
  return a->String();
}

Result<AddrRanges> AddrRanges::Parse(const std::vector<std::string>& items) {
  AddrRanges out;
  for (const auto& item : items) {
    std::string_view s = item;
    std::size_t slash = s.find('/');
    auto base = IPAddr::Parse(s.substr(0, slash));
    if (!base) return Fail("invalid address range \"" + item + "\"");
    const int max = base->v4 ? 32 : 128;
    int bits = max;
    if (slash != std::string_view::npos) {
      std::string_view b = s.substr(slash + 1);
      auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
      if (b.empty() || ec != std::errc() || end != b.data() + b.size() || bits < 0 || bits > max) {
        return Fail("invalid address range \"" + item + "\"");
      }
    }
    out.ranges_.push_back({*base, bits});
  }
  return out;
}

bool AddrRanges::Contains(const IPAddr& a) const {
  for (const auto& r : ranges_) {
    if (r.base.v4 != a.v4) continue;
    int bits = r.bits, i = 0;
    for (; bits >= 8; bits -= 8, ++i) {
      if (r.base.bytes[i] != a.bytes[i]) break;
    }
    // Eight or more bits left means the loop broke off at a differing byte.
    if (bits >= 8) continue;
    // This must come before the mask step: after a full /128 match i is 16, one past the last
    // byte.
    if (bits == 0) return true;
    const std::uint8_t mask = std::uint8_t(0xff << (8 - bits));
    if ((r.base.bytes[i] & mask) == (a.bytes[i] & mask)) return true;
  }
  return false;
}

std::optional<IPAddr> PeerHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return IPAddr::Parse(addr.substr(1, close - 1));
  }
  std::size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) addr = addr.substr(0, colon);
  return IPAddr::Parse(addr);
}

}  // namespace util
