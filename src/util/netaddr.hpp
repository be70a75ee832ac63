// IP addresses as text. Listen and peer addresses are "host:port" with IPv6
// hosts in brackets. Addresses and ranges (CIDR) from outside are parsed
// strictly and written back in canonical form, so that stored and keyed
// addresses are always short, valid and one text per address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace util {

// The host part of "host:port" without brackets ("" for ":8080"). Text
// without a port is taken as a host alone.
std::string_view HostOf(std::string_view host_port);

// True for an IP literal of the loopback networks (127.0.0.0/8, ::1, and
// IPv4-mapped 127.0.0.0/8) and for the name "localhost". Anything else,
// including other names and unparsable text, is not loopback.
bool IsLoopbackHost(std::string_view host);

struct IPAddr {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4

  // Dotted quad or RFC 5952 text; an IPv4-mapped IPv6 address is its IPv4.
  static std::optional<IPAddr> Parse(std::string_view text);
  std::string String() const;
};

// The canonical text of an IP address literal, or nullopt.
std::optional<std::string> CanonicalIP(std::string_view text);

class AddrRanges {
 public:
  // Each item "address/bits" or a single address.
  static Result<AddrRanges> Parse(const std::vector<std::string>& items);
  bool Contains(const IPAddr& a) const;

 private:
  struct Range {
    IPAddr base;
    int bits = 0;
  };
  std::vector<Range> ranges_;
};

// The host of "ip:port" or "[ip]:port" (the peer address of a connection).
std::optional<IPAddr> PeerHost(std::string_view addr);

}  // namespace util
